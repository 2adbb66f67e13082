/*
 * Tests the hostcred credential backend on top of the CredentialTest fixture. It covers the
 * bounded plaintext buffer, file checks on lstat results, runCommand's program check and data
 * flow, decryption, and encryption of a temporary with cleanup on failure. It also covers linked
 * copies, directory preparation, host key setup and the sync helpers. ProgramStub runs a shell
 * body as the program at a given path, and calls() lists the argument lines it received. Tests
 * that need other tool or link behaviour replace Config.Runner or Config.Files.Link instead.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "fixture.hpp"

namespace tesk::hostcred {
namespace {

namespace fs = std::filesystem;
using testing::ProgramStub;

// A scratch file holding a plaintext that a stub tool prints back with cat.
std::string scratchPlain() { return testing::scratchDir() + "/plain"; }

// The numbers assume a limit of 85 bytes. After 80 bytes are taken, 6 more would make 86, so that
// write is refused whole and nothing is appended; 5 more then reach exactly 85.
TEST(BoundedBufferTest, TakesWholeWritesUpToTheMaximum) {
  boundedBuffer b(maxPlaintextSize);
  const Bytes chunk(40, 0xAB);
  ASSERT_EQ(b.Write(chunk).value(), 40u);
  ASSERT_EQ(b.Write(chunk).value(), 40u);
  auto over = b.Write(Bytes(6, 1));  // 86 in all: refused whole
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "hostcred: decrypted credential exceeds size limit");
  EXPECT_EQ(b.Bytes().size(), 80u);
  ASSERT_EQ(b.Write(Bytes(5, 1)).value(), 5u);  // exactly 85
  EXPECT_EQ(b.Bytes().size(), 85u);
  // held points at the buffer's storage and is read after Clear to see that the bytes were zeroed.
  const uint8_t* held = b.Bytes().data();
  b.Clear();
  EXPECT_TRUE(b.Bytes().empty());
  for (int i = 0; i < 85; ++i) ASSERT_EQ(held[i], 0) << i;  // storage is wiped, not just forgotten

  // A negative maximum refuses any nonempty write, while an empty write still succeeds.
  boundedBuffer none(-1);
  EXPECT_FALSE(none.Write(Bytes(1, 0)));
  EXPECT_TRUE(none.Write({}).has_value());
}

class BackendTest : public CredentialTest {};

TEST_F(BackendTest, CredentialFileRules) {
  makeDirectory();
  const std::string path = credentialDir + "/file";
  const std::string shapeSize = "hostcred: encrypted identity credential has an invalid size";
  const std::string broad = "hostcred: encrypted identity credential permissions are too broad";
  const std::string regular = "hostcred: encrypted identity credential must be a regular file";
  struct Case {
    size_t size;
    mode_t mode;
    std::string want;
  };
  // Sizes 1 to 65536 pass and 0 or 65537 do not. Any group or other permission bit is too broad,
  // while the owner-only modes 0400 and 0700 pass.
  const Case cases[] = {
      {0, 0600, shapeSize}, {1, 0600, ""},      {65536, 0600, ""},   {65537, 0600, shapeSize},
      {10, 0640, broad},    {10, 0604, broad},  {10, 0400, ""},      {10, 0700, ""},
  };
  for (const auto& c : cases) {
    testing::writeFile(path, std::string(c.size, 'x'), c.mode);
    const auto st = lstatPath(path).value();
    auto info = validateCredentialInfo(st);
    // An empty string stands for success in both the expected and the actual result.
    EXPECT_EQ(info ? "" : info.error().message(), c.want) << c.size << " " << std::oct << c.mode;
    // The shape alone ignores permissions.
    auto shape = validateCredentialShape(st);
    // The shape check gives the same result except that it never reports permissions.
    EXPECT_EQ(shape ? "" : shape.error().message(), c.want == broad ? "" : c.want);
  }
  testing::writeFile(path, "x", 0600);
  fs::create_symlink(path, credentialDir + "/link");
  // lstat describes the link itself, so a symlink to a good file is not a regular file, and the
  // directory fails the shape check too.
  EXPECT_EQ(validateCredentialInfo(lstatPath(credentialDir + "/link").value()).error().message(), regular);
  EXPECT_EQ(validateCredentialShape(lstatPath(credentialDir).value()).error().message(), regular);
}

// Only the exact program path is accepted. A ".." step, a doubled slash, a bare name, a trailing
// space or another program is refused before anything runs.
TEST_F(BackendTest, RunCommandStartsOnlyTheTrustedTool) {
  ProgramStub tool("/usr/bin/systemd-creds", "exit 0");
  for (const std::string program : {"/usr/bin/../bin/systemd-creds", "systemd-creds", "/usr/bin//systemd-creds",
                                    "/usr/bin/systemd-creds ", "/bin/sh"}) {
    auto r = runCommand(Context::background(), program, {"--no-pager", "setup"}, std::nullopt, nullptr);
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().message(), "hostcred: refusing untrusted credential command");
  }
  EXPECT_TRUE(tool.calls().empty());
  ASSERT_TRUE(runCommand(Context::background(), "/usr/bin/systemd-creds", {"--no-pager", "setup"}, std::nullopt,
                         nullptr));
  EXPECT_EQ(tool.calls(), std::vector<std::string>{"--no-pager setup"});
}

TEST_F(BackendTest, RunCommandCarriesInputOutputAndStatus) {
  // The stub turns its input to upper case, unless its first argument is "fail": then it writes to
  // standard error and exits 3.
  ProgramStub tool("/usr/bin/systemd-creds", R"(if [ "$1" = fail ]; then echo noise >&2; exit 3; fi
tr a-z A-Z)");
  const std::string input = "sealed bytes";
  BufferSink out;
  // The input span reaches the tool's standard input, and its standard output goes into out.
  ASSERT_TRUE(runCommand(Context::background(), "/usr/bin/systemd-creds", {"upper"},
                         std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()), &out));
  EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.end()), "SEALED BYTES");

  BufferSink none;
  auto failed = runCommand(Context::background(), "/usr/bin/systemd-creds", {"fail"}, std::nullopt, &none);
  ASSERT_FALSE(failed);
  // The exit status is wrapped with the command prefix, and the stub's standard error text is not
  // part of the message.
  EXPECT_EQ(failed.error().message(), "running trusted credential command: exit status 3");
  EXPECT_TRUE(none.bytes.empty());  // standard error goes nowhere
}

TEST_F(BackendTest, DecryptionOutputIsBoundedAndMustBeAPlaintextForm) {
  makeDirectory();
  testing::writeFile(primaryPath, "sealed", 0600);
  // Each call installs a new stub with the given body and decrypts primaryPath using the default
  // config.
  const auto decryptWith = [](const std::string& body) {
    ProgramStub tool("/usr/bin/systemd-creds", body);
    return decryptCredential(Context::background(), primaryPath, normalizeConfig({}).value());
  };
  // 86 bytes is one over the limit. The buffer's write error rises through runCommand, and the
  // decryption prefix is added on top of it.
  auto big = decryptWith("head -c 86 /dev/zero");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "decrypting identity credential: running trusted credential command: hostcred: decrypted credential "
            "exceeds size limit");
  // 33 bytes fit the limit but are not a plaintext form, so the result is an invalid-format error.
  auto odd = decryptWith("head -c 33 /dev/zero");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "hostcred: encrypted identity credential has an invalid format");

  // A two-key set is a valid plaintext and comes back byte for byte.
  const Bytes set = testing::keySet(keyN, keyK);
  testing::writeFile(scratchPlain(), std::string(set.begin(), set.end()));
  auto full = decryptWith("cat '" + scratchPlain() + "'");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(Bytes(full->span().begin(), full->span().end()), set);

  // The status decides before the tool is asked; absence stays testable.
  ASSERT_EQ(::chmod(primaryPath.c_str(), 0644), 0);
  // With mode 0644 the permission check fails before the tool runs, so the stub's exit 1 never
  // counts.
  EXPECT_EQ(decryptWith("exit 1").error().message(), "hostcred: encrypted identity credential permissions are too broad");
  ASSERT_EQ(::unlink(primaryPath.c_str()), 0);
  // With the file gone, the error satisfies both the not-exist and the absent predicates.
  auto absent = decryptWith("exit 1");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(isNotExist(absent.error()));
  EXPECT_TRUE(isAbsent(absent.error()));
}

TEST_F(BackendTest, EncryptTemporaryRoundTripsWithTheRealTool) {
  makeDirectory();
  RecordingRunner runner;
  const Config config = normalizeConfig(CredentialTest::config(runner)).value();
  auto path = encryptTemporary(Context::background(), keyK, config);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(fs::path(*path).parent_path(), credentialDir);
  const std::string name = fs::path(*path).filename();
  EXPECT_TRUE(name.starts_with(".teskd.identity-key-") && name.ends_with(".tmp")) << name;
  // The prefix ".teskd.identity-key-" is 20 characters long, so the first non-digit from index 20
  // must be the "." of ".tmp", at size minus 4.
  EXPECT_EQ(name.find_first_not_of("0123456789", 20), name.size() - 4) << name;
  EXPECT_EQ(testing::lstatOrNone(*path)->st_mode & 07777, 0600u);
  EXPECT_EQ(testing::unsealCredential(*path), keyK);
  // Encryption makes exactly two tool calls: an encrypt, then a decrypt that checks the new file.
  ASSERT_EQ(runner.calls->size(), 2u);
  EXPECT_EQ((*runner.calls)[0].args, (std::vector<std::string>{"--no-pager", "--with-key=host",
                                                                "--name=teskd.identity-key", "encrypt", "-", *path}));
  // Only encrypt gets input on standard input. Decrypt writes its result to standard output, named
  // by "-".
  EXPECT_TRUE((*runner.calls)[0].hasInput);
  EXPECT_EQ((*runner.calls)[1].args,
            (std::vector<std::string>{"--no-pager", "--name=teskd.identity-key", "decrypt", *path, "-"}));
  EXPECT_FALSE((*runner.calls)[1].hasInput);
}

TEST_F(BackendTest, EncryptTemporaryLeavesNothingBehindOnFailure) {
  makeDirectory();
  // A 31-byte plaintext is refused before any file is made.
  auto refused = encryptTemporary(Context::background(), Bytes(31, 1), normalizeConfig({}).value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "hostcred: refusing invalid identity credential plaintext");
  EXPECT_TRUE(temporaries().empty());

  // A tool whose sealed file opens to other bytes.
  Config liar;
  liar.Runner = [](const Context&, const std::string&, const std::vector<std::string>& args,
                   std::optional<std::span<const uint8_t>>, OutputSink* out) -> Status {
    // The recorded argument lists put "encrypt" at index 3 with the output path at 5, and
    // "decrypt" at index 2. Each verb is therefore found at its own position.
    if (args[3] == "encrypt") testing::writeFile(args[5], "sealed", 0644);
    // Decrypt returns keyN although keyK was sealed, so the round-trip comparison fails.
    if (args[2] == "decrypt") TRY(out->write(keyN));
    return {};
  };
  auto wrong = encryptTemporary(Context::background(), keyK, normalizeConfig(liar).value());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "hostcred: encrypted identity credential did not round trip");
  EXPECT_TRUE(temporaries().empty());

  // A tool that writes nothing.
  Config lazy;
  // This runner succeeds but writes nothing, so the lstat of the new file fails with not-exist.
  lazy.Runner = [](const Context&, const std::string&, const std::vector<std::string>&,
                   std::optional<std::span<const uint8_t>>, OutputSink*) -> Status { return {}; };
  auto missing = encryptTemporary(Context::background(), keyK, normalizeConfig(lazy).value());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("inspecting new encrypted identity credential: lstat "));
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(BackendTest, ReplaceWithLinkedCopyMakesTwoNamesOfOneFile) {
  makeDirectory();
  const Config config = normalizeConfig({}).value();
  testing::writeFile(recoveryPath, "copy", 0600);
  // Works when the destination does not exist yet, and leaves two names with one inode and a link
  // count of 2.
  ASSERT_TRUE(replaceWithLinkedCopy(recoveryPath, primaryPath, config));  // destination absent
  auto a = testing::lstatOrNone(primaryPath), b = testing::lstatOrNone(recoveryPath);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->st_ino, b->st_ino);
  EXPECT_EQ(a->st_nlink, 2u);

  testing::writeFile(primaryPath, "old", 0600);  // a file of its own again
  // An existing separate destination is replaced by a link to the copy. An empty temporaries()
  // shows the staging name is gone.
  ASSERT_TRUE(replaceWithLinkedCopy(recoveryPath, primaryPath, config));
  EXPECT_EQ(testing::lstatOrNone(primaryPath)->st_ino, b->st_ino);
  EXPECT_EQ(testing::readFile(primaryPath), "copy");
  EXPECT_TRUE(temporaries().empty());

  // Already two names of one file: nothing is staged.
  Config noLinks = config;
  // Link always fails with EIO, so the success that follows proves no link was attempted.
  noLinks.Files.Link = [](const std::string&, const std::string&) -> Status { return fail(Error::fromErrno(EIO)); };
  ASSERT_TRUE(replaceWithLinkedCopy(recoveryPath, primaryPath, noLinks));
  EXPECT_EQ(testing::lstatOrNone(primaryPath)->st_nlink, 2u);
  EXPECT_TRUE(temporaries().empty());

  // A failed link leaves the destination as it was and no staging name.
  testing::writeFile(primaryPath, "old", 0600);
  // Here a link is needed and fails: the error is prefixed, and "old" stays in place.
  auto r = replaceWithLinkedCopy(recoveryPath, primaryPath, noLinks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "linking credential recovery copy: input/output error");
  EXPECT_EQ(testing::readFile(primaryPath), "old");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(BackendTest, PrepareCredentialDirectoryRestrictsAndRefusesLinks) {
  const std::string dir = testing::scratchDir() + "/a/b/credstore";
  fs::remove_all(testing::scratchDir() + "/a");
  // Missing parents are created as well.
  ASSERT_TRUE(prepareCredentialDirectory(dir));
  EXPECT_EQ(testing::lstatOrNone(dir)->st_mode & 07777, 0700u);
  // For the parents only the group and other bits are checked to be clear.
  EXPECT_EQ(testing::lstatOrNone(testing::scratchDir() + "/a/b")->st_mode & 0077, 0u);  // parents too

  // An existing directory with broader permissions is tightened back to 0700.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(prepareCredentialDirectory(dir));
  EXPECT_EQ(testing::lstatOrNone(dir)->st_mode & 07777, 0700u);

  const std::string link = testing::scratchDir() + "/a/link";
  fs::create_symlink(dir, link);
  // A symlink to a good directory is refused rather than followed.
  EXPECT_EQ(prepareCredentialDirectory(link).error().message(), "hostcred: credential directory must not be a link");

  const std::string file = testing::scratchDir() + "/a/file";
  testing::writeFile(file, "x");
  // A regular file in the way makes the mkdir step fail with "not a directory".
  EXPECT_EQ(prepareCredentialDirectory(file).error().message(),
            "creating encrypted credential directory: mkdir " + file + ": not a directory");
}

TEST_F(BackendTest, PrepareBackendCreatesTheHostKey) {
  testing::resetCredentialState(/*hostKey=*/true);
  RecordingRunner runner;
  // After the fixture's reset, preparation makes the host key file and a 0700 credential
  // directory, with exactly one setup call.
  ASSERT_TRUE(prepareBackend(Context::background(), normalizeConfig(config(runner)).value()));
  EXPECT_TRUE(testing::lstatOrNone("/var/lib/systemd/credential.secret"));
  EXPECT_EQ(testing::lstatOrNone(credentialDir)->st_mode & 07777, 0700u);
  ASSERT_EQ(runner.calls->size(), 1u);
  EXPECT_EQ((*runner.calls)[0].args, (std::vector<std::string>{"--no-pager", "setup"}));

  Config broken;
  broken.Runner = [](const Context&, const std::string&, const std::vector<std::string>&,
                     std::optional<std::span<const uint8_t>>, OutputSink*) -> Status {
    return fail(Error("exit status 1"));
  };
  // A runner failure is returned with the host-key step prefixed to its message.
  EXPECT_EQ(prepareBackend(Context::background(), normalizeConfig(broken).value()).error().message(),
            "initializing systemd host credential key: exit status 1");
}

TEST_F(BackendTest, SyncsReportTheirStep) {
  makeDirectory();
  testing::writeFile(primaryPath, "x");
  EXPECT_TRUE(syncRegularFile(primaryPath));
  EXPECT_TRUE(syncDirectory(credentialDir));
  // Sync errors name their step, and the errno survives the wrapping, so isNotExist still holds.
  auto missing = syncRegularFile(credentialDir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "opening encrypted credential for sync: open " + credentialDir + "/none: no such file or directory");
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_EQ(syncDirectory(credentialDir + "/none").error().message(),
            "opening encrypted credential directory for sync: open " + credentialDir +
                "/none: no such file or directory");
}

}  // namespace
}  // namespace tesk::hostcred
