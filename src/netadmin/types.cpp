#include "netadmin/types.hpp"
