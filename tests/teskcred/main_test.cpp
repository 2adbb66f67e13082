// Every test of this program runs inside a private mount namespace in which
// /etc and /var/lib are overlays on a tmpfs and stand-ins can be bind-mounted
// over /usr/bin/systemctl and /usr/bin/systemd-creds.
#include "support/credential_namespace.hpp"

int main(int argc, char** argv) { return tesk::testing::runTestsInCredentialNamespace(argc, argv); }
