tesk_library(secretstore tesk_base PkgConfig::NETTLE)
