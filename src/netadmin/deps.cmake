tesk_library(netadmin tesk_base PkgConfig::MNL)
