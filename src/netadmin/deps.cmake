tesk_library(netadmin tesk_base tesk_socket PkgConfig::MNL)
