// Identity records: the file content the overlay daemon writes for each
// identity profile, the record inside it and the rules a record must meet.
//
// A record file holds either an envelope (current form):
//   {"format":"kavrinostel.identity","version":1,"profile_id":"<id>",
//    "algorithm":"aes-256-gcm","payload":"<unpadded base64 of the sealed record>"}
// whose payload opens under the identity key with the additional data of
// recordAdditionalData, or the record JSON itself (older plaintext form).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/timestamp.hpp"

namespace tesk::identity {

inline constexpr ErrorKind NotFound{"identity: not found"};
inline constexpr ErrorKind Invalid{"identity: invalid"};
inline constexpr ErrorKind Corrupt{"identity: corrupt"};
inline constexpr ErrorKind Unsupported{"identity: unsupported"};
inline constexpr ErrorKind MigrationRequired{"identity: migration required"};

// An error of the kind with a detail: "<kind message>: <text>".
Error kindError(const ErrorKind& kind, std::string_view text);

inline constexpr std::string_view envelopeFormat = "kavrinostel.identity";
inline constexpr std::int64_t envelopeVersion = 1;
inline constexpr std::string_view envelopeAlgorithm = "aes-256-gcm";
inline constexpr std::int64_t recordVersion = 2;
inline constexpr std::int64_t legacyRecordVersion = 1;

inline constexpr std::size_t maxRecordFileSize = 65536;
inline constexpr std::size_t maxSealedPayloadSize = 32832;
inline constexpr std::size_t maxRecordPlaintextSize = 32768;
inline constexpr std::size_t maxKeyTextSize = 128;
inline constexpr std::size_t maxPendingAuthURLSize = 4096;
inline constexpr std::size_t profileIDSize = 32;

// The label at the start of a record's additional data (23 bytes).
inline constexpr std::string_view recordAdditionalDataLabel = "kavrinostel.identity.v1";
inline constexpr std::size_t recordAdditionalDataSize = recordAdditionalDataLabel.size() + 1 + profileIDSize;

struct persistedEnvelope {
  std::string Format;
  std::int64_t Version = 0;
  std::string ProfileID;
  std::string Algorithm;
  std::string Payload;
};

// The record JSON, sealed in an envelope or stored as the plaintext form. The
// private key texts are wiped when it goes away.
struct persistedRecord {
  std::int64_t Version = 0;
  std::string ProfileID;
  std::string MachinePrivateKey;
  std::string NodePrivateKey;
  std::string PendingNodePrivateKey;
  std::string ControlPublicKey;
  std::string ControlKeyFingerprint;
  std::string PendingAuthURL;
  bool IsRegistered = false;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;

  persistedRecord() = default;
  persistedRecord(const persistedRecord&) = default;
  persistedRecord(persistedRecord&&) = default;
  persistedRecord& operator=(const persistedRecord&) = default;
  persistedRecord& operator=(persistedRecord&&) = default;
  ~persistedRecord();
};

// A decoded record: the fields of persistedRecord without Version. The
// private key texts are wiped when it goes away.
struct Record {
  std::string ProfileID;
  std::string MachinePrivateKey;
  std::string NodePrivateKey;
  std::string PendingNodePrivateKey;
  std::string ControlPublicKey;
  std::string ControlKeyFingerprint;
  std::string PendingAuthURL;
  bool IsRegistered = false;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;

  Record() = default;
  Record(const Record&) = default;
  Record(Record&&) = default;
  Record& operator=(const Record&) = default;
  Record& operator=(Record&&) = default;
  ~Record();
};

std::array<json::Field, 5> jsonFields(persistedEnvelope& e);
std::array<json::Field, 11> jsonFields(persistedRecord& r);

// 32 characters, each a digit or a lower-case letter a to f.
bool isProfileID(std::string_view text) noexcept;
// "<profile id>.json"
std::string recordFileName(std::string_view profileID);
// The label, one zero byte, then the profile ID: 56 bytes for a valid ID.
std::string recordAdditionalData(std::string_view profileID);
Record fromPersisted(const persistedRecord& p);

// The content rules of a record; every failure has the kind Invalid.
Status validateRecord(const Record& r);

}  // namespace tesk::identity
