#include "history/seq_reservation.hpp"

#include "history/record.hpp"
#include "utf8.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qw::history {

namespace {

constexpr std::string_view kMagic = "QWSR";
constexpr std::uint64_t kVersion = 1;
constexpr std::size_t kFileBytes = 4 + 4 + 8 + 4;
constexpr std::string_view kNewSuffix = ".new";

std::string file_in(const std::string& dir) { return dir + "/" + std::string(kReservationFile); }

// Writes the whole record at the file's start.
int write_record(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::string encode_reservation(std::uint64_t end) {
  std::string out(kMagic);
  put_le(out, kVersion, 4);
  put_le(out, end, 8);
  put_le(out, crc32_of(out), 4);
  return out;
}

std::optional<std::uint64_t> decode_reservation(std::string_view bytes) {
  if (bytes.size() != kFileBytes || bytes.substr(0, 4) != kMagic) return std::nullopt;
  if (get_le(bytes.data() + kFileBytes - 4, 4) != crc32_of(bytes.substr(0, kFileBytes - 4))) return std::nullopt;
  if (get_le(bytes.data() + 4, 4) != kVersion) return std::nullopt;
  const std::uint64_t end = get_le(bytes.data() + 8, 8);
  if (end > kSeqLimit) return std::nullopt;
  return end;
}

Result<FoundReservation> read_reservation(const std::string& dir) {
  const std::string path = file_in(dir);
  // Non-blocking: a FIFO in its place must not hold start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return FoundReservation{};
  if (fd < 0) return Error::os(errno).context("opening " + utf8::lossy(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("not a regular file").context("reading " + utf8::lossy(path));
  }
  // One byte more than the file should hold tells a longer one from it.
  std::string bytes;
  const bool read = read_at(fd, 0, kFileBytes + 1, bytes);
  const int err = errno;
  ::close(fd);
  if (!read) return Error::os(err).context("reading " + utf8::lossy(path));
  const auto end = decode_reservation(bytes);
  if (!end) return FoundReservation{FoundReservation::State::damaged, 0};
  return FoundReservation{FoundReservation::State::found, *end};
}

std::uint64_t first_seq_after(std::uint64_t recovered_end, const FoundReservation& found) {
  switch (found.state) {
    case FoundReservation::State::missing: return recovered_end;
    case FoundReservation::State::found: return std::max(recovered_end, found.end);
    case FoundReservation::State::damaged: break;
  }
  return recovered_end + kMaxSeqJump;
}

int write_reservation(const std::string& dir, std::uint64_t end) {
  const std::string path = file_in(dir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Overwritten where it is: that needs no new block, so a full disk cannot stop it. A
    // write torn by a power loss fails the check and reads as damaged, which is safe.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno;
    int err = write_record(fd, encode_reservation(end));
    // A longer file (damaged) would still read as damaged: cut to the record.
    if (err == 0 && static_cast<std::size_t>(st.st_size) != kFileBytes && ::ftruncate(fd, kFileBytes) != 0) {
      err = errno;
    }
    if (err == 0 && ::fdatasync(fd) != 0) err = errno;
    ::close(fd);
    return err;
  }
  // Made for the first time (or in place of something else): whole, under its name at once.
  const std::string part = path + std::string(kNewSuffix);
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = write_record(fd, encode_reservation(end));
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(part.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(part.c_str());
    return err;
  }
  // The new name survives a power loss only once the directory is on the disk too.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return errno;
  if (::fsync(dir_fd) != 0) err = errno;
  ::close(dir_fd);
  return err;
}

}  // namespace qw::history
