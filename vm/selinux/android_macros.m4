dnl Android's permission sets for reading, as its platform policy defines them.
define(`r_file_perms', `{ getattr open read ioctl lock map watch watch_reads }')
define(`r_dir_perms', `{ open getattr read search ioctl lock watch watch_reads }')
define(`w_file_perms', `{ open append write lock map }')
define(`rw_file_perms', `{ r_file_perms w_file_perms }')
