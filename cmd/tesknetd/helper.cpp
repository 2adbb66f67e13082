#include "helper.hpp"

namespace tesk::tesknetd {

// The request server is not part of this build yet: the daemon stops at
// construction ("creating privileged helper failed").
Result<std::unique_ptr<Helper>> newHelper(const HelperSettings&, log::Logger&) {
  return fail(Error("tesknetd: request server is not available in this build"));
}

}  // namespace tesk::tesknetd
