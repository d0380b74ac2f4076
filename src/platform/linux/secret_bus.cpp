/*
 * Reads one secret from the Secret Service with a hand-written D-Bus client over the session bus's
 * Unix socket, without a D-Bus library. The socket address comes from the environment.
 * BusConnection runs the EXTERNAL login and Hello before any call. Writer marshals little-endian
 * method calls, and Reader parses replies with bounds checks, while take_message cuts whole
 * messages off the receive buffer. read_unlocked_secret sends OpenSession and SearchItems
 * together, then GetSecret on the first unlocked item. Every step shares one deadline fixed when
 * BusConnection is constructed, and buffers that held reply bytes are wiped with OPENSSL_cleanse.
 */
#include "platform/linux/secret_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace sorv_lib::platform {

namespace {

using Clock = std::chrono::steady_clock;

// libsecret's own default wait for a Secret Service call.
constexpr auto kCallTimeout = std::chrono::seconds(25);
// No answer of the calls below comes near this; a larger one is not a Secret Service.
constexpr uint32_t kMaxMessageBytes = 1 << 20;

// Failures in this file are reported as keychain errors with one common prefix.
AppError bus_error(const std::string& why) {
  return AppError::keychain(fmt::format("Secret Service over the bus: {}", why));
}

// --- Addresses ---------------------------------------------------------------------------

// Undoes the %XX escapes of a D-Bus address value.
std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    // A '%' needs two more characters after it. For example, in "ab%4" the '%' sits at index 2 and
    // 2 + 2 reaches the size 4, so decoding fails.
    if (i + 2 >= value.size()) return std::nullopt;
    char* end = nullptr;
    const std::string hex(value.substr(i + 1, 2));
    const long byte = std::strtol(hex.c_str(), &end, 16);
    // strtol must consume exactly both characters: "%2F" decodes to '/', while "%4g" stops after
    // the '4' and fails.
    if (end != hex.c_str() + 2) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

// The socket of the first "unix:" entry with a path or an abstract name.
std::optional<std::string> socket_in_address(std::string_view address) {
  // Walks the ';'-separated entries in order, skipping any that are not "unix:", then walks the
  // comma-separated key=value pairs of each entry. An entry with neither a path nor an abstract
  // key yields nothing, and the search moves on to the next entry.
  while (!address.empty()) {
    const size_t semi = address.find(';');
    std::string_view entry = address.substr(0, semi);
    address = semi == std::string_view::npos ? std::string_view() : address.substr(semi + 1);
    if (!entry.starts_with("unix:")) continue;
    entry.remove_prefix(5);
    while (!entry.empty()) {
      const size_t comma = entry.find(',');
      const std::string_view pair = entry.substr(0, comma);
      entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = pair.substr(0, eq);
      auto value = unescape(pair.substr(eq + 1));
      // A pair whose value is badly escaped or empty is skipped rather than failing the whole
      // address.
      if (!value || value->empty()) continue;
      if (key == "path") return *value;
      // An abstract name is marked by a leading NUL, which connect_to uses to size the address.
      // For example, "unix:abstract=/tmp/x" gives "\0/tmp/x".
      if (key == "abstract") return std::string(1, '\0') + *value;
    }
  }
  return std::nullopt;
}

// --- Connection ----------------------------------------------------------------------------

class Socket {
 public:
  // Owns the descriptor. Moving leaves -1 behind, so only the new owner closes it, and a negative
  // fd from a failed socket() is never closed.
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until the socket is ready for `events`, up to the deadline.
Result<void> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Each round polls only for the time still left, so a retry after EINTR never runs past the
    // deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // This also covers a deadline that had already passed on entry, before any poll is made.
    if (left <= 0) return fail(bus_error("no answer in time"));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // Any readiness counts, including POLLERR or POLLHUP; the send or recv that follows then
    // reports the actual failure.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail(bus_error(std::strerror(errno)));
  }
}

Result<void> send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (auto ready = wait_for(fd, POLLOUT, deadline); !ready) return ready;
    // MSG_NOSIGNAL turns a peer that has closed into EPIPE instead of SIGPIPE. MSG_DONTWAIT keeps
    // a blocking socket from stalling past the deadline, and a short send simply loops for the
    // rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // EAGAIN after a ready poll, or an interrupted send, goes back through wait_for, which still
      // enforces the deadline.
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(bus_error(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Appends what the socket has to `buffer`; an error at the end of the stream.
Result<void> receive_some(int fd, std::string& buffer, Clock::time_point deadline) {
  for (;;) {
    if (auto ready = wait_for(fd, POLLIN, deadline); !ready) return ready;
    char chunk[4096];
    // One successful recv is enough, because callers loop themselves until a whole line or message
    // is in the buffer. The stack chunk is wiped afterwards because it may hold secret bytes.
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      OPENSSL_cleanse(chunk, sizeof chunk);
      return {};
    }
    // A recv of 0 is end of stream. It is an error here because callers only read while they are
    // still waiting for bytes.
    if (n == 0) return fail(bus_error("the bus closed the connection"));
    if (errno != EAGAIN && errno != EINTR) return fail(bus_error(std::strerror(errno)));
  }
}

// --- Marshalling (the D-Bus wire format, little-endian) ------------------------------------

class Writer {
 public:
  // Pads with zero bytes to a multiple of n, counted from the start of the message, which is what
  // the wire format aligns against.
  void align(size_t n) {
    while (bytes_.size() % n != 0) bytes_.push_back('\0');
  }
  void byte(uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  // Writes little-endian whatever the host's byte order, which matches the 'l' byte that
  // method_call writes first.
  void u32(uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  // A string or an object path.
  void text(std::string_view s) {
    // The length does not count the trailing NUL. For example, "plain" is written as 5, then the
    // five bytes, then a 0.
    u32(static_cast<uint32_t>(s.size()));
    bytes_.append(s);
    bytes_.push_back('\0');
  }
  void signature(std::string_view s) {
    // The length is a single byte, so a signature longer than 255 bytes cannot be written.
    byte(static_cast<uint8_t>(s.size()));
    bytes_.append(s);
    bytes_.push_back('\0');
  }
  // An array: begin() before the elements, end() after them.
  size_t begin_array(size_t element_alignment) {
    // Reserves the 4-byte length, then pads to the element alignment. The padding is not part of
    // the array length, so the start is recorded after it.
    u32(0);
    const size_t length_at = bytes_.size() - 4;
    align(element_alignment);
    array_starts_.push_back(bytes_.size());
    return length_at;
  }
  void end_array(size_t length_at) {
    // Patches the reserved slot with the bytes written since the recorded start. The stack of
    // starts lets arrays nest, as long as each end_array comes in reverse order of its
    // begin_array.
    const auto length = static_cast<uint32_t>(bytes_.size() - array_starts_.back());
    array_starts_.pop_back();
    for (size_t i = 0; i < 4; ++i) bytes_[length_at + i] = static_cast<char>(length >> (8 * i));
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
  std::vector<size_t> array_starts_;
};

// Message type codes, carried in the second header byte.
enum : uint8_t { kMethodCall = 1, kMethodReturn = 2, kError = 3 };
// Header field codes of the D-Bus wire format that this client writes or reads.
enum : uint8_t {
  kFieldPath = 1,
  kFieldInterface = 2,
  kFieldMember = 3,
  kFieldErrorName = 4,
  kFieldReplySerial = 5,
  kFieldDestination = 6,
  kFieldSignature = 8,
};

// The views must outlive the Call. body holds arguments that are already marshalled and must match
// signature.
struct Call {
  std::string_view destination, path, interface, member, signature;
  std::string body;
};

// The message is a 12-byte fixed start (endianness, type, flags, version, body length, serial),
// then the header field array, then padding to 8, then the body. For example, the 12-byte start
// plus the 4-byte array length puts the first field at offset 16, which is already 8-aligned.
std::string method_call(uint32_t serial, const Call& call) {
  Writer w;
  w.byte('l');
  w.byte(kMethodCall);
  w.byte(0);  // flags: a reply is wanted, the service may be started
  w.byte(1);  // protocol version
  w.u32(static_cast<uint32_t>(call.body.size()));
  w.u32(serial);
  const size_t fields = w.begin_array(8);
  // Each field is an 8-aligned struct of a code byte and a variant: the variant's one-letter
  // signature, then its value, written as either a signature or a string.
  auto field = [&](uint8_t code, std::string_view type, std::string_view value) {
    w.align(8);
    w.byte(code);
    w.signature(type);
    if (type == "g") {
      w.signature(value);
    } else {
      w.text(value);
    }
  };
  field(kFieldPath, "o", call.path);
  field(kFieldInterface, "s", call.interface);
  field(kFieldMember, "s", call.member);
  field(kFieldDestination, "s", call.destination);
  // With no signature field the body is empty, as it is for Hello.
  if (!call.signature.empty()) field(kFieldSignature, "g", call.signature);
  w.end_array(fields);
  w.align(8);
  w.bytes() += call.body;
  return std::move(w.bytes());
}

// Alignment of a value, judged by the first character of its type. Any character not listed, such
// as s, o, a, b, i, u or h, gets 4.
size_t alignment_of(char type) {
  switch (type) {
    case 'y':
    case 'g':
    case 'v':
      return 1;
    case 'n':
    case 'q':
      return 2;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:
      return 4;
  }
}

// Reads values of a message or its body. Every read checks the bounds; a failed read leaves
// the reader failed for good.
class Reader {
 public:
  // offset lets a reader start partway in (at 4 or 16 for the header), while alignment still
  // counts from the start of the message.
  Reader(std::string_view data, bool big_endian, size_t offset = 0)
      : data_(data), big_(big_endian), pos_(offset) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }

  bool align(size_t n) {
    // Rounds pos up to a multiple of n, for example 13 to 16 when n is 8, and fails if that passes
    // the end of the data.
    const size_t to = (pos_ + n - 1) / n * n;
    return check(to <= data_.size()) && (pos_ = to, true);
  }
  std::optional<uint8_t> byte() {
    if (!check(pos_ < data_.size())) return std::nullopt;
    return static_cast<uint8_t>(data_[pos_++]);
  }
  std::optional<uint32_t> u32() {
    // The subtraction cannot underflow, because a successful align has already kept pos within the
    // data.
    if (!align(4) || !check(data_.size() - pos_ >= 4)) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const auto b = static_cast<uint8_t>(data_[pos_ + static_cast<size_t>(i)]);
      // The order of the shifts picks the byte order: bytes 01 00 00 00 read as 1 little-endian
      // and as 16777216 big-endian.
      v |= static_cast<uint32_t>(b) << (8 * (big_ ? 3 - i : i));
    }
    pos_ += 4;
    return v;
  }
  // A string or an object path.
  std::optional<std::string_view> text() {
    auto size = u32();
    // The bound is strictly greater so that the string bytes and the NUL after them both fit; take
    // then steps past that NUL.
    if (!size || !check(data_.size() - pos_ > *size)) return std::nullopt;
    return take(*size);
  }
  std::optional<std::string_view> signature() {
    auto size = byte();
    if (!size || !check(data_.size() - pos_ > *size)) return std::nullopt;
    return take(*size);
  }
  // The bytes of an "ay".
  std::optional<std::string_view> byte_array() {
    auto size = u32();
    // An "ay" has no terminating NUL, so unlike text the bound here is >=.
    if (!size || !check(data_.size() - pos_ >= *size)) return std::nullopt;
    auto bytes = data_.substr(pos_, *size);
    pos_ += *size;
    return bytes;
  }
  // The elements of an "ao".
  std::optional<std::vector<std::string>> path_array() {
    // The u32 is the array's length in bytes, not its element count. Strings are read until pos
    // reaches that end, so a last string that runs past it fails the equality check below.
    auto size = u32();
    if (!size || !check(data_.size() - pos_ >= *size)) return std::nullopt;
    const size_t end = pos_ + *size;
    std::vector<std::string> paths;
    while (pos_ < end) {
      auto path = text();
      if (!path) return std::nullopt;
      paths.emplace_back(*path);
    }
    if (!check(pos_ == end)) return std::nullopt;
    return paths;
  }
  // Skips one complete value of the type that starts `sig`, and that type in `sig`.
  bool skip(std::string_view& sig, int depth = 0) {
    // Steps pos over one value and sig over its type, recursing into containers. Depth is capped
    // at 32, so a deeply nested signature fails instead of recursing without bound.
    if (!check(!sig.empty() && depth < 32)) return false;
    const char type = sig.front();
    sig.remove_prefix(1);
    switch (type) {
      case 'y':
        return byte().has_value();
      case 'n':
      case 'q':
        return align(2) && advance(2);
      case 'b':
      case 'i':
      case 'u':
      case 'h':
        return u32().has_value();
      case 'x':
      case 't':
      case 'd':
        return align(8) && advance(8);
      case 's':
      case 'o':
        return text().has_value();
      case 'g':
        return signature().has_value();
      case 'v': {
        auto inner = signature();
        if (!inner) return false;
        std::string_view inner_sig = *inner;
        // A variant carries its own signature, which must hold exactly one complete type.
        return skip(inner_sig, depth + 1) && check(inner_sig.empty());
      }
      case 'a': {
        auto size = u32();
        // An array is skipped by its byte length without reading its elements. The element type
        // only decides the alignment to pad to first, and is then stepped over in sig.
        if (!size || !check(!sig.empty()) || !align(alignment_of(sig.front()))) return false;
        // check(false) marks the reader as failed, because skip_type reports failure without doing
        // so itself.
        if (!skip_type(sig, depth + 1)) return check(false);
        return advance(*size);
      }
      case '(':
      case '{': {
        // Structs and dict entries start on 8 bytes. Each member is skipped in turn until the
        // closing bracket, which must be present.
        if (!align(8)) return false;
        const char close = type == '(' ? ')' : '}';
        while (!sig.empty() && sig.front() != close) {
          if (!skip(sig, depth + 1)) return false;
        }
        if (!check(!sig.empty())) return false;
        sig.remove_prefix(1);
        return true;
      }
      default:
        return check(false);
    }
  }

 private:
  // Steps over one complete type in `sig` without reading any value.
  bool skip_type(std::string_view& sig, int depth) {
    // Only arrays and brackets need walking. Any other character counts as one complete type here;
    // whether it is valid is decided only when skip reads a value of it.
    if (sig.empty() || depth > 32) return false;
    const char type = sig.front();
    sig.remove_prefix(1);
    if (type == 'a') return skip_type(sig, depth + 1);
    if (type == '(' || type == '{') {
      const char close = type == '(' ? ')' : '}';
      while (!sig.empty() && sig.front() != close) {
        if (!skip_type(sig, depth + 1)) return false;
      }
      if (sig.empty()) return false;
      sig.remove_prefix(1);
    }
    return true;
  }
  std::string_view take(size_t size) {
    auto out = data_.substr(pos_, size);
    // Callers have already checked that size plus the NUL fit within the data.
    pos_ += size + 1;  // and the terminating NUL
    return out;
  }
  bool advance(size_t n) {
    if (!check(data_.size() - pos_ >= n)) return false;
    pos_ += n;
    return true;
  }
  bool check(bool condition) {
    // Failure is sticky: once a check fails, every later one returns false, so a run of reads can
    // be judged once through ok().
    if (!condition) ok_ = false;
    return ok_ && condition;
  }

  std::string_view data_;
  bool big_;
  size_t pos_;
  bool ok_ = true;
};

// Keeps only the header fields this client uses; take_message skips the others.
struct Message {
  uint8_t type = 0;
  // Stays 0 when the field is absent. No call matches 0, since serials start at 1.
  uint32_t reply_serial = 0;
  std::string error_name;
  std::string signature;
  std::string body;
  bool big_endian = false;
};

// One whole message from the front of `buffer` (removed from it), none when more bytes are
// needed, or an error when the bytes are not a D-Bus message.
Result<std::optional<Message>> take_message(std::string& buffer) {
  // Sixteen bytes cover the fixed start and the length of the field array, the least needed to
  // know the whole message size.
  if (buffer.size() < 16) return std::optional<Message>();
  const bool big = buffer[0] == 'B';
  if (!big && buffer[0] != 'l') return fail(bus_error("not a D-Bus message"));
  Reader head(buffer, big, 4);
  // These dereferences cannot fail, because at least 16 bytes are present and offsets 4, 8 and 12
  // are all in range.
  const uint32_t body_size = *head.u32();
  (void)head.u32();  // serial
  const uint32_t fields_size = *head.u32();
  // The limits are checked before the sizes are added, so body_start + body_size cannot overflow,
  // and no single message over about 2 MiB is ever waited for.
  if (body_size > kMaxMessageBytes || fields_size > kMaxMessageBytes) {
    return fail(bus_error("message too large"));
  }
  const size_t fields_end = 16 + fields_size;
  // The body starts at the next multiple of 8 after the fields. For example, 16 + 61 = 77 rounds
  // up to 80.
  const size_t body_start = (fields_end + 7) / 8 * 8;
  // When the message is incomplete nothing is removed, so the caller can receive more bytes and
  // parse again from the same start.
  if (buffer.size() < body_start + body_size) return std::optional<Message>();

  Message m;
  m.type = static_cast<uint8_t>(buffer[1]);
  m.big_endian = big;
  // This reader is limited to the field array, so a field can never be read out of the padding or
  // the body.
  Reader fields(std::string_view(buffer).substr(0, fields_end), big, 16);
  while (fields.ok() && fields.pos() < fields_end) {
    // Each field starts on 8. If the padding would run past the array, align leaves the reader
    // failed, and the message is rejected below.
    if (!fields.align(8)) break;
    auto code = fields.byte();
    auto type = fields.signature();
    if (!code || !type) break;
    std::string_view sig = *type;
    if (*code == kFieldReplySerial && sig == "u") {
      // A value that cannot be read leaves the reader failed, so the fallback 0 never reaches a
      // returned message.
      m.reply_serial = fields.u32().value_or(0);
    } else if (*code == kFieldErrorName && sig == "s") {
      m.error_name = std::string(fields.text().value_or(""));
    } else if (*code == kFieldSignature && sig == "g") {
      m.signature = std::string(fields.signature().value_or(""));
    } else {
      // All other fields are stepped over by their declared type.
      fields.skip(sig);
    }
  }
  if (!fields.ok()) return fail(bus_error("unreadable message header"));
  m.body = buffer.substr(body_start, body_size);
  // The consumed bytes are wiped before being erased, since a GetSecret reply holds the secret in
  // plain text.
  OPENSSL_cleanse(buffer.data(), body_start + body_size);
  buffer.erase(0, body_start + body_size);
  return std::optional<Message>(std::move(m));
}

// A single connection: authenticate must succeed first, then calls are sent and their replies
// collected by serial. Every wait shares deadline_.
class BusConnection {
 public:
  explicit BusConnection(Socket socket) : socket_(std::move(socket)) {}
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  // Wipes any reply bytes that were never consumed.
  ~BusConnection() { OPENSSL_cleanse(buffer_.data(), buffer_.size()); }

  // The EXTERNAL login, then Hello: the bus serves nothing else before it.
  Result<void> authenticate() {
    // EXTERNAL sends the uid as hex of its decimal digits, so uid 1000 becomes "31303030". The NUL
    // byte placed before AUTH is the single byte the protocol requires first.
    const std::string uid = std::to_string(::getuid());
    std::string hex;
    for (char c : uid) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    if (auto sent = send_all(socket_.fd(), hello, deadline_); !sent) return sent;
    for (;;) {
      const size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        // Only a line starting with "OK " is accepted; any other answer fails the login.
        const bool accepted = buffer_.starts_with("OK ");
        buffer_.erase(0, end + 2);
        if (!accepted) return fail(bus_error("the bus refused the login"));
        break;
      }
      // An answer that grows past 4096 bytes without a CRLF counts as a refusal, which keeps the
      // buffer from growing without bound.
      if (buffer_.size() > 4096) return fail(bus_error("the bus refused the login"));
      if (auto got = receive_some(socket_.fd(), buffer_, deadline_); !got) return got;
    }
    // BEGIN and Hello go out in one write. Hello's reply is never waited for; reply() later
    // discards it because its serial belongs to no awaited call.
    return send_raw("BEGIN\r\n" + method_call(next_serial_++,
                                              Call{"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "Hello", "", ""}));
  }

  // Sends the call; its serial.
  Result<uint32_t> send(const Call& call) {
    // Each call takes the next serial, which is how reply() tells the answers apart.
    const uint32_t serial = next_serial_++;
    if (auto sent = send_raw(method_call(serial, call)); !sent) return fail(sent.error());
    return serial;
  }

  // The answer to `serial`: its body when it is a return with this signature.
  Result<Message> reply(uint32_t serial, std::string_view signature) {
    // Anything that is not the return or error for serial, such as signals or the Hello reply, is
    // read and discarded while waiting.
    for (;;) {
      auto message = take_message(buffer_);
      if (!message) return fail(message.error());
      if (!*message) {
        if (auto got = receive_some(socket_.fd(), buffer_, deadline_); !got) {
          return fail(got.error());
        }
        continue;
      }
      Message& m = **message;
      if (m.reply_serial != serial || (m.type != kMethodReturn && m.type != kError)) continue;
      // An error reply fails with its error name alone; its body is not read.
      if (m.type == kError) return fail(bus_error(m.error_name));
      // The exact signature is required, so callers can parse the body by fixed positions.
      if (m.signature != signature) return fail(bus_error("unexpected answer " + m.signature));
      return std::move(m);
    }
  }

 private:
  Result<void> send_raw(const std::string& bytes) {
    return send_all(socket_.fd(), bytes, deadline_);
  }

  Socket socket_;
  // Fixed at construction, so the login and all later calls on this connection together get
  // kCallTimeout, rather than each getting its own.
  const Clock::time_point deadline_ = Clock::now() + kCallTimeout;
  std::string buffer_;
  uint32_t next_serial_ = 1;
};

// where must be non-empty, because its first byte decides between a path and an abstract name.
Result<Socket> connect_to(const std::string& where) {
  // SOCK_CLOEXEC keeps the socket out of programs this process executes.
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return fail(bus_error(std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Checked before the copy: a path plus its NUL must fit in sun_path.
  if (where.size() >= sizeof addr.sun_path) return fail(bus_error("socket path too long"));
  std::memcpy(addr.sun_path, where.data(), where.size());
  // An abstract name is as long as it is; a path ends at its NUL.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size() +
                                             (where.front() == '\0' ? 0 : 1));
  // For example, "/run/user/1000/bus" passes the offset of sun_path plus 19 bytes, which includes
  // the path's terminating NUL.
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    return fail(bus_error(std::strerror(errno)));
  }
  return s;
}

// A call of the Secret Service's own object.
Call service_call(std::string_view member, std::string_view signature) {
  // A call on the service object itself; the caller fills in the body.
  return Call{"org.freedesktop.secrets",
              "/org/freedesktop/secrets",
              "org.freedesktop.Secret.Service",
              member,
              signature,
              ""};
}

}  // namespace

std::optional<std::string> session_bus_socket() {
  // A set DBUS_SESSION_BUS_ADDRESS decides on its own: if it has no usable unix entry the result
  // is empty, even when XDG_RUNTIME_DIR/bus exists.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    return socket_in_address(address);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    // The runtime directory's bus is used only when that path exists and is a socket.
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return path;
  }
  return std::nullopt;
}

// True when the address is set but names no unix path or abstract name this client can use, or,
// when no address is set, when DISPLAY is non-empty.
bool session_bus_beyond_socket() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    return !socket_in_address(address);
  }
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

// Returns empty, not an error, when no unlocked item matches. Only the unlocked results are read,
// so a locked item is never unlocked or prompted for. When several items match, the first path
// listed is the one read.
Result<std::optional<std::string>> read_unlocked_secret(const SecretAttributes& attributes) {
  const auto where = session_bus_socket();
  // An empty path is refused here, which also keeps connect_to from reading the first byte of an
  // empty string.
  if (!where || where->empty()) return fail(bus_error("no session bus socket"));
  auto socket = connect_to(*where);
  if (!socket) return fail(socket.error());
  BusConnection bus(std::move(*socket));
  if (auto ok = bus.authenticate(); !ok) return fail(ok.error());

  // The session (plain transfer: the socket is the user's own) and the search go out
  // together, so the service answers both in one round trip.
  Call open = service_call("OpenSession", "sv");
  {
    Writer body;
    // The arguments are "plain" and a variant written as signature "s" with an empty string, so
    // the secret later arrives unencrypted.
    body.text("plain");
    body.signature("s");
    body.text("");
    open.body = std::move(body.bytes());
  }
  Call search = service_call("SearchItems", "a{ss}");
  {
    Writer body;
    // Writes a{ss}: each dict entry is 8-aligned and holds a key string and a value string. An
    // empty attribute set sends an empty array.
    const size_t at = body.begin_array(8);
    for (const auto& [key, value] : attributes) {
      body.align(8);
      body.text(key);
      body.text(value);
    }
    body.end_array(at);
    search.body = std::move(body.bytes());
  }
  auto open_serial = bus.send(open);
  if (!open_serial) return fail(open_serial.error());
  auto search_serial = bus.send(search);
  if (!search_serial) return fail(search_serial.error());

  // OpenSession answers with a variant output and the session path. The variant is skipped to
  // reach the path.
  auto opened = bus.reply(*open_serial, "vo");
  if (!opened) return fail(opened.error());
  std::string_view open_sig = "v";
  Reader open_reader(opened->body, opened->big_endian);
  // A failed skip leaves the reader failed, so the text read below returns none and the answer is
  // rejected.
  open_reader.skip(open_sig);
  const auto session_path = open_reader.text();
  if (!session_path) return fail(bus_error("unreadable OpenSession answer"));

  auto found = bus.reply(*search_serial, "aoao");
  if (!found) return fail(found.error());
  Reader found_reader(found->body, found->big_endian);
  // Only the first "ao", the unlocked items, is parsed; the second one, the locked items, is left
  // unread.
  const auto unlocked = found_reader.path_array();
  if (!unlocked) return fail(bus_error("unreadable SearchItems answer"));
  if (unlocked->empty()) return std::optional<std::string>();

  // Calls GetSecret on the first unlocked item, passing the session opened above.
  Call get{"org.freedesktop.secrets",
           unlocked->front(),
           "org.freedesktop.Secret.Item",
           "GetSecret",
           "o",
           ""};
  {
    Writer body;
    body.text(*session_path);
    get.body = std::move(body.bytes());
  }
  auto get_serial = bus.send(get);
  if (!get_serial) return fail(get_serial.error());
  // The reply is a Secret struct: the session path, the parameters, the value bytes and the
  // content type.
  auto secret = bus.reply(*get_serial, "(oayays)");
  if (!secret) return fail(secret.error());
  Reader secret_reader(secret->body, secret->big_endian);
  std::optional<std::string_view> value;
  // Steps over the struct's alignment, the session path and the parameters, then reads the value
  // bytes; the content type is not read.
  if (secret_reader.align(8) && secret_reader.text() && secret_reader.byte_array()) {
    value = secret_reader.byte_array();
  }
  std::optional<std::string> out;
  if (value) out.emplace(*value);
  // out is copied first because value points into the body that is wiped here.
  OPENSSL_cleanse(secret->body.data(), secret->body.size());
  if (!out) return fail(bus_error("unreadable GetSecret answer"));
  return out;
}

}  // namespace sorv_lib::platform
