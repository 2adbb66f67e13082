// Every test of this program runs inside a private mount namespace in which
// /etc and /var/lib are overlays on a tmpfs.
#include "support/credential_namespace.hpp"

int main(int argc, char** argv) { return tesk::testing::runTestsInCredentialNamespace(argc, argv); }
