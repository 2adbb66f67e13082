// Decoding record files: the envelope, the sealed payload and the record JSON.
#include <unistd.h>

#include <cerrno>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "identity/store.hpp"

namespace tesk::identity {

namespace {

// The one member read before the form of a file is known.
struct formatProbe {
  std::string Format;
};

std::array<json::Field, 1> jsonFields(formatProbe& p) { return {json::Field::text("format", p.Format)}; }

// A record with no fields, for whatever follows the first value.
struct emptyRecord {};

std::array<json::Field, 0> jsonFields(emptyRecord&) { return {}; }

bool isJSONSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset just after the first JSON value of data, which the decoder has
// already read as one well-formed object or null.
std::size_t firstValueEnd(std::string_view data) noexcept {
  std::size_t i = 0;
  while (i < data.size() && isJSONSpace(data[i])) ++i;
  if (data.substr(i).starts_with("null")) return i + 4;
  long depth = 0;
  bool inString = false;
  for (; i < data.size(); ++i) {
    const char c = data[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return data.size();
}

Error corrupt(std::string_view text) { return kindError(Corrupt, text); }

std::string_view textOf(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class T>
Status decodeStrictInto(std::string_view data, T& target) {
  auto decoded = json::decode(data, target, json::Members::Strict);
  if (decoded) return {};
  if (!decoded.error().is(json::errTrailingData)) return decoded;
  return ensureJSONEOF(data.substr(firstValueEnd(data)));
}

}  // namespace

Status ensureJSONEOF(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && isJSONSpace(rest[i])) ++i;
  if (i == rest.size()) return {};
  emptyRecord empty;
  auto second = json::decode(rest, empty, json::Members::IgnoreUnknown);
  if (second || second.error().is(json::errTrailingData)) {
    return fail(Error("identity record contains multiple json values"));
  }
  return fail(errorf("reading trailing identity record: %w", std::move(second).error()));
}

Status decodeStrict(std::string_view data, persistedRecord& target) { return decodeStrictInto(data, target); }
Status decodeStrict(std::string_view data, persistedEnvelope& target) { return decodeStrictInto(data, target); }

Result<SecretBytes> readBounded(int fd, std::size_t limit, std::size_t sizeHint) {
  // Start from the expected size, plus one byte to see the end; grow as
  // needed up to limit + 1.
  std::size_t capacity = sizeHint != 0 ? sizeHint + 1 : 4096;
  capacity = std::min(capacity, limit + 1);
  SecretBytes buf(capacity);
  std::size_t size = 0;
  for (;;) {
    if (size == buf.size()) {
      if (size > limit) break;
      SecretBytes bigger(std::min(limit + 1, std::max<std::size_t>(size * 2, 4096)));
      std::copy_n(buf.data(), size, bigger.data());
      buf = std::move(bigger);  // the smaller buffer is wiped as it goes
    }
    const ssize_t n = ::read(fd, buf.data() + size, buf.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("reading identity record: %w", Error::syscall("read", errno)));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > limit) return fail(corrupt("identity record exceeds size limit"));  // buf is wiped
  buf.truncate(size);
  return buf;
}

Result<DecodedRecord> decodePlaintextRecord(std::string_view data, std::string_view profileID) {
  if (data.size() > maxRecordPlaintextSize) return fail(corrupt("identity plaintext size"));
  persistedRecord persisted;
  if (!decodeStrict(data, persisted)) return fail(corrupt("decoding identity plaintext"));
  if (persisted.Version == legacyRecordVersion) {
    if (!persisted.PendingNodePrivateKey.empty()) return fail(corrupt("legacy identity rotation state"));
  } else if (persisted.Version != recordVersion) {
    return fail(kindError(Unsupported, "identity record version"));
  }
  DecodedRecord decoded{fromPersisted(persisted), persisted.Version == legacyRecordVersion};
  if (decoded.record.ProfileID != profileID) return fail(corrupt("record profile binding"));
  if (!validateRecord(decoded.record)) return fail(corrupt("validating identity record"));
  return decoded;
}

Result<DecodedRecord> Store::decodeRecord(const Context& ctx, std::string_view profileID,
                                          std::span<const std::uint8_t> data) {
  const std::string_view text = textOf(data);
  // A well-formed envelope, the common case, is read in one pass: when the
  // strict envelope decoding succeeds, the input is one JSON object whose
  // "format" is a string, and the probe would read the same "format" from it.
  // Otherwise the probe decides what the file is and which failure counts.
  persistedEnvelope envelope;
  const bool envelopeDecoded = static_cast<bool>(decodeStrict(text, envelope));
  SecretBytes payloadText = SecretBytes::copyOf(
      {reinterpret_cast<const std::uint8_t*>(envelope.Payload.data()), envelope.Payload.size()});
  wipe(envelope.Payload);
  std::string format = std::move(envelope.Format);
  if (!envelopeDecoded) {
    formatProbe probe;
    if (!json::decode(text, probe, json::Members::IgnoreUnknown)) return fail(corrupt("record is not valid json"));
    format = std::move(probe.Format);
  }
  if (format.empty()) {
    auto decoded = TRY(decodePlaintextRecord(text, profileID));
    decoded.needsMigration = true;
    return decoded;
  }
  if (format != envelopeFormat) return fail(kindError(Unsupported, "identity envelope format"));
  if (!envelopeDecoded) return fail(corrupt("decoding identity envelope"));
  if (envelope.Version != envelopeVersion || envelope.Algorithm != envelopeAlgorithm) {
    return fail(kindError(Unsupported, "identity envelope version or algorithm"));
  }
  if (envelope.ProfileID != profileID) return fail(corrupt("envelope profile binding"));

  const std::size_t sealedSize = base64::maxDecodedLength(payloadText.size());
  if (sealedSize == 0 || sealedSize > maxSealedPayloadSize) return fail(corrupt("protected payload size"));
  SecretBytes sealed(sealedSize);
  auto n = base64::decodeStrictUnpadded(payloadText.view(), sealed.span());
  payloadText.clear();
  if (!n) return fail(corrupt("protected payload encoding"));  // sealed is wiped
  sealed.truncate(*n);

  const std::string ad = recordAdditionalData(profileID);
  auto opened = protector->OpenWithRotation(
      ctx, sealed.span(), {reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size()});
  sealed.clear();
  if (!opened) {
    if (opened.error().is(secretstore::AuthenticationFailed)) return fail(corrupt("identity envelope authentication"));
    return fail(errorf("opening identity envelope: %w", std::move(opened).error()));
  }
  auto decoded = decodePlaintextRecord(opened->plaintext.view(), profileID);
  opened->plaintext.clear();
  if (!decoded) return decoded;
  decoded->needsMigration = decoded->needsMigration || opened->rotated;
  return decoded;
}

}  // namespace tesk::identity
