tesk_library(socket tesk_base)
