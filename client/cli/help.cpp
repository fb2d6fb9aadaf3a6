// What --help and --version print.
#include "help.hpp"

namespace ramglance::cli {

// The include of help.hpp matters to the linker: a const at namespace scope is private to its
// source file unless an extern declaration came first, and without it command.cpp could not find
// this text. In the raw string nothing is escaped, so the backslash in the last example prints as
// it stands and does not join two lines. A closing parenthesis directly followed by a double quote
// would end the literal early. NAME follows the opening parenthesis at once so that no blank line
// is printed first, and the last newline ends the output, since command() writes the text
// unchanged.
const std::string_view help_text = R"(NAME
    ramglance - show the memory reports of the ramglance kernel module

SYNOPSIS
    ramglance [--json] [--compare | --source SOURCE]
              [--watch SECONDS [--count N]] [--proc DIR]
    ramglance --raw [--watch SECONDS [--count N]] [--proc DIR]
    ramglance --on-pressure TRIGGER [--poll INTERVAL] [--count N] [--json]
              [--source SOURCE] [--proc DIR]
    ramglance --openmetrics [--output FILE] [--source SOURCE] [--proc DIR]
    ramglance --openmetrics --output FILE {--watch SECONDS | --on-pressure
              TRIGGER [--poll INTERVAL]} [--count N] [--source SOURCE]
              [--proc DIR]
    ramglance --help | --version

DESCRIPTION
    The ramglance module publishes four one-line reports at the proc root.
    ramglance reads them and shows their seven values: the usable total RAM
    and the marketed size beside it, free RAM, available memory, file-backed
    and anonymous memory on the LRU lists, and free swap.

    By default it prints a short table laid out as free -h lays out its own,
    each value rounded as free -h rounds it: at most three digits and the
    unit that suits it, B, Ki, Mi, Gi, Ti or Pi, in powers of 1024. Column
    headings are single words, so that awk can take the columns apart. The
    reports are checked strictly: a line that departs from the module's
    format is an error, never a guessed value.

OPTIONS
    --json
        Print each snapshot as one JSON object on one line, every value an
        exact count of KiB: {"usable_total_kib":7864320,...}.

    --raw
        Print the four report lines exactly as the module writes them, in the
        order of FILES below.

    --compare
        Show each value beside its counterpart in /proc/meminfo and the
        difference, ramglance minus meminfo. The two are read moments apart,
        so small differences are normal. The marketed size has no
        counterpart. With --json each value becomes an object such as
        {"ramglance":1234567,"meminfo":1234559,"difference":8}.

    --watch SECONDS
        Show a snapshot every SECONDS (from 0.001 to 1e9, such as 0.5 or 2)
        until interrupted. Tables and raw lines are separated by a blank
        line; JSON gives one line per snapshot, which starts with the time it
        was taken: "realtime", UTC as in 2026-01-31T12:00:00.123456789Z, and
        "monotonic", seconds since boot as in 1234.567890123. The reports stay
        open between snapshots, and the marketed size is read only once.

    --on-pressure TRIGGER
        Show a snapshot each time memory pressure fires TRIGGER, a trigger
        of the kernel's pressure stall information (PSI) registered on
        DIR/pressure/memory: some or full, then the stall time that fires it
        within a window, as some:150ms/2s or full:500ms/2s. some counts the
        time at least one task waited for memory, full the time all did at
        once; times are whole numbers with us, ms or s. The kernel fires a
        trigger at most once a window, and takes windows up to 10s, on 6.1
        kernels from 500ms; without CAP_SYS_RESOURCE only a multiple of 2s.
        Each snapshot starts with its time, as for --watch, the trigger and
        the avg10 (percent) and total (microseconds) figures of the
        trigger's line in DIR/pressure/memory: with --json
        "trigger":"some:150ms/2s","pressure":{"avg10":1.23,"total_us":4567}
        before the values, otherwise a line before the table. When standard
        error is a terminal, it says there once that the trigger is set and
        that it waits.

    --poll INTERVAL
        With --on-pressure, also take a snapshot every INTERVAL after each
        event until the trigger's window ends, then wait for the next event,
        reading nothing meanwhile: a whole number with us, ms or s, from 1ms
        to less than the window, such as 10ms or 100ms. The polls keep to
        their ticks, counted from the event: a snapshot that runs past a
        tick skips it rather than fall behind. With --json each line then
        says which it is, "source":"event" or "source":"poll", and
        "skipped":N, the ticks left out just before it (on an event's line,
        those at the end of the burst before); a table's line of the
        trigger ends with source=poll skipped=N. --count counts the polls.

    --count N
        With --watch or --on-pressure, stop after N snapshots.

    --openmetrics
        Print the values in the OpenMetrics text format, each a gauge in
        bytes with its # HELP, # TYPE and # UNIT lines, ramglance_free_bytes
        and so on, the marketed size as ramglance_marketed_total_bytes, then
        ramglance_snapshot_timestamp_seconds, the Unix time the values were
        read, by which a collector tells a stale file; the exposition ends
        with # EOF.

    --output FILE
        With --openmetrics, replace FILE at once with each exposition, as a
        textfile collector wants it: written to a hidden temporary file in
        FILE's directory, then renamed over FILE. A FILE that exists and is
        no regular file (a device node, FIFO, socket or directory) is refused
        and left as it is; a symbolic link is replaced itself, never
        followed. --watch and --on-pressure need it with --openmetrics, and
        then write the first exposition at start, before any event.

        A watch outlives a write that fails for a cause that can pass: a
        full disk or quota, an I/O error, a read-only file system, FILE's
        directory missing (not mounted yet, or removed) or not writable.
        FILE stays as last written, no temporary file is left, and the watch
        keeps its schedule, writing again at the first snapshot that can be
        written. It says on stderr what failed and why once, again only when
        the cause changes, and once that FILE is written again. Meanwhile
        FILE's timestamp ages, by which a collector sees the figures go
        stale. Any other failure, such as a FILE that is no regular file,
        ends the watch at once with status 74; so does a failed write
        without --watch or --on-pressure.

    --proc DIR
        Read the reports, and meminfo, from DIR instead of /proc.

    --source SOURCE
        Where the values come from, module, meminfo or auto: the module's
        reports (module, the default), DIR/meminfo alone (meminfo), or the
        reports where all four open and DIR/meminfo where they do not (auto),
        as where the module is not loaded or SELinux denies this domain its
        reports; auto then says why on stderr. From meminfo the values are its
        MemTotal, MemFree, MemAvailable, Active(file) + Inactive(file),
        Active(anon) + Inactive(anon) and SwapFree, the marketed size worked
        out from MemTotal by the module's rule. With meminfo or auto the table
        ends with "Source: meminfo" where it read meminfo, each JSON line
        carries "snapshot_source":"module" or "meminfo", and the exposition
        ramglance_source_info{source="..."} 1. --raw and --compare need the
        module's reports.

    -h, --help
        Print this text and exit.

    --version
        Print the version and exit.

    An option's value may also follow an equals sign, --watch=0.5, and a
    long option may be shortened while it stays unambiguous: --comp. After
    -- nothing is an option.

EXIT STATUS
    0   the reports were read and shown
    1   the ramglance module is not loaded: none of its entries exists
    2   a report is malformed or holds a number out of range
    64  bad usage: an unknown option, a missing or invalid value
    74  a file could not be opened or read for another reason (permissions,
        DIR missing, one entry missing while others exist, an entry that is
        no regular file, no meminfo for --compare), the kernel has no PSI
        or refused the trigger, the pressure file reported an error, or the
        output could not be written or is no regular file; a watch that
        writes FILE and ends after --count N snapshots has it when the last
        was not written

FILES
    /proc/ramglance      Fr:FREE,Av:AVAILABLE,Fc:FILE_LRU
    /proc/meminfo_sw     Sf:SWAP_FREE,As:ANON_LRU
    /proc/meminfo_size   USABLE_TOTAL
    /proc/meminfo_spec   MemTotal:       MARKETED_TOTAL KB
    /proc/meminfo        the kernel's own report, for --compare and --source
    The module's numbers are counts of KiB, whatever their unit says.
    /proc/pressure/memory  memory pressure, for --on-pressure

EXAMPLES
    ramglance
    ramglance --compare
    ramglance --source auto --json
    ramglance --json | jq .available_kib
    ramglance --watch 1 --count 60 --json >memory.jsonl
    ramglance --on-pressure some:150ms/2s --json
    ramglance --on-pressure some:150ms/2s --poll 10ms --json
    ramglance --openmetrics --watch 15 --source auto \
        --output /var/lib/prometheus/node-exporter/ramglance.prom
)";

// RAMGLANCE_VERSION has to expand to a string literal, because the compiler joins adjacent
// literals into one here; a bare number or an undefined macro stops the build. The space inside
// the first literal separates name and version, and the spaces around the macro are needed too:
// directly after a closing quote its name would be read as a literal suffix and not expanded. The
// newline is part of the text, as command() adds none when it prints it. Both texts are views of
// literals, so they own nothing and stay valid for the whole run.
const std::string_view version_text = "ramglance " RAMGLANCE_VERSION "\n";

}  // namespace ramglance::cli
