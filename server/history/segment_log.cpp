#include "history/segment_log.hpp"

#include "log.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qw::history {

namespace fs = std::filesystem;

namespace {

// A sparse index point every this many bytes of a segment: finding a cursor reads at most
// this much past the point it starts from.
constexpr std::uint64_t kIndexEvery = 64 * 1024;
constexpr std::string_view kSuffix = ".seg";

std::string segment_name(std::uint64_t first_seq) {
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.seg", static_cast<unsigned long long>(first_seq));
  return name;
}

std::optional<std::uint64_t> segment_seq(const std::string& name) {
  if (name.size() != 16 + kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  std::uint64_t seq = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + 16, seq, 16);
  if (ec != std::errc() || end != name.data() + 16) return std::nullopt;
  return seq;
}

Error os_error(const std::string& what, int err) { return Error(describe_os_error(err)).context(what); }

void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Segment::~Segment() { ::close(fd_); }

std::uint64_t Limits::segment_bytes_for(std::uint64_t max_bytes) {
  return std::clamp<std::uint64_t>(max_bytes / 16, 4096, 64u << 20);
}

namespace {

// Makes `dir` and each missing parent 0700, so that no one else can rename or plant anything
// on the way to the payloads, whatever the umask.
std::error_code make_private_directories(const fs::path& dir) {
  std::error_code ec;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !fs::exists(parent, ec)) {
    if (auto failed = make_private_directories(parent)) return failed;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return errno == EEXIST ? std::error_code{} : std::error_code{errno, std::generic_category()};
  }
  ::chmod(dir.c_str(), 0700);  // mkdir's mode went through the umask
  return {};
}

}  // namespace

Result<std::unique_ptr<Log>> Log::open(const std::string& dir, const Limits& limits) {
  const std::string shown = utf8::lossy(dir);
  std::error_code ec;
  // The payloads are the node's own business, whatever umask the service was started under:
  // a directory it makes and every file it writes are for its user alone.
  if (!fs::exists(dir, ec)) ec = make_private_directories(dir);
  if (ec) return Error(ec.message()).context("creating the history directory " + shown);
  const std::string lock_path = dir + "/lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return os_error("opening " + utf8::lossy(lock_path), errno);
  // Two processes appending to one history would interleave their records.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK) return Error("another process keeps its history there").context("locking " + shown);
    return os_error("locking " + shown, err);
  }
  std::unique_ptr<Log> log(new Log(dir, lock_fd, limits));
  if (auto recovered = log->recover(); !recovered) {
    return std::move(recovered.error()).context("reading the history in " + shown);
  }
  return log;
}

Log::~Log() {
  sync();
  ::close(lock_fd_);
}

Status Log::recover() {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir_, ec)) {
    const std::string name = item.path().filename().string();
    if (auto seq = segment_seq(name); seq && item.is_regular_file()) found.emplace_back(*seq, item.path().string());
  }
  if (ec) return Error(ec.message());
  std::sort(found.begin(), found.end());
  for (const auto& [first_seq, path] : found) {
    if (auto ok = recover_segment(path, first_seq); !ok) return ok;
  }
  if (!segments_.empty()) {
    segments_.back()->sealed_.store(true, std::memory_order_release);  // appends go to a new segment
    recovered_end_ = segments_.back()->end_seq_;
    running_max_ = segments_.back()->max_time_us_;
  }
  removed_end_ = segments_.empty() ? recovered_end_ : segments_.front()->first_seq_;
  return Unit{};
}

Status Log::recover_segment(const std::string& path, std::uint64_t first_seq) {
  const std::string shown = utf8::lossy(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return os_error("opening " + shown, errno);
  auto segment = std::make_shared<Segment>(path, fd, first_seq);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error("reading " + shown, errno);
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  std::uint64_t prior_max = running_max_;
  std::uint64_t last_seq = segments_.empty() ? 0 : segments_.back()->end_seq_;
  bool any = false;
  RecordReader reader(fd, 0, 1 << 20);
  RecordView record;
  RecordReader::Status status;
  std::uint64_t at = 0;
  std::uint64_t last_point = 0;
  while ((status = reader.next(file_size, record)) == RecordReader::Status::record) {
    // Sequences only grow; a record that breaks that is damage like a bad checksum.
    if ((any || !segments_.empty()) && record.seq < last_seq) {
      status = RecordReader::Status::damaged;
      break;
    }
    if (!any || at - last_point >= kIndexEvery) {
      segment->index_.push_back({prior_max, record.seq, at});
      last_point = at;
    }
    if (!any) segment->first_time_us_ = record.time_us;
    any = true;
    prior_max = std::max(prior_max, record.time_us);
    last_seq = record.seq + 1;
    ++segment->records_;
    at = reader.offset();
  }
  if (status == RecordReader::Status::io_error) return os_error("reading " + shown, errno);
  if (at < file_size) {
    QW_WARN(log::target::history, "history segment cut at its last intact record", {"file", shown},
            {"offset", at}, {"dropped_bytes", file_size - at});
    if (::ftruncate(fd, static_cast<off_t>(at)) != 0) return os_error("truncating " + shown, errno);
    ::fsync(fd);
  }
  if (!any) {
    ::unlink(path.c_str());
    return Unit{};
  }
  segment->size_.store(at, std::memory_order_release);
  segment->sealed_.store(true, std::memory_order_release);
  segment->end_seq_ = last_seq;
  segment->max_time_us_ = prior_max;
  segment->last_write_ = Clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  running_max_ = prior_max;
  segments_.push_back(std::move(segment));
  return Unit{};
}

int Log::start_segment(std::uint64_t first_seq) {
  const std::string path = dir_ + "/" + segment_name(first_seq);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  auto segment = std::make_shared<Segment>(path, fd, first_seq);
  segment->max_time_us_ = running_max_;
  segment->end_seq_ = first_seq;
  sync_directory(dir_);  // the new name survives a power loss
  if (active_) {
    if (dirty_) ::fdatasync(active_->fd_);
    active_->sealed_.store(true, std::memory_order_release);
  }
  dirty_ = false;
  active_ = segment;
  std::lock_guard lock(mutex_);
  segments_.push_back(std::move(segment));
  return 0;
}

int Log::append(const std::vector<Entry>& entries, std::size_t* stored) {
  std::size_t done = 0;
  int err = 0;
  // One write per segment the batch reaches into; a segment takes at least one record.
  while (done < entries.size() && err == 0) {
    if (!active_ || (active_->size() > 0 && active_->size() >= limits_.segment_bytes)) {
      err = start_segment(entries[done].seq);
      if (err) break;
    }
    const std::uint64_t room = limits_.segment_bytes - std::min(active_->size(), limits_.segment_bytes);
    std::size_t end = done;
    std::size_t bytes = 0;
    do {
      bytes += kHeaderBytes + entries[end].payload->size();
      ++end;
    } while (end < entries.size() && bytes + kHeaderBytes + entries[end].payload->size() <= room);
    err = write_records(entries, done, end);
    if (err == 0) done = end;
  }
  if (stored != nullptr) *stored = done;
  return err;
}

int Log::write_records(const std::vector<Entry>& entries, std::size_t from, std::size_t to) {
  Segment& segment = *active_;
  const std::uint64_t base = segment.size();
  std::uint64_t last_point = segment.index_.empty() ? 0 : segment.index_.back().offset;
  std::vector<IndexPoint> points;
  std::uint64_t max_time = running_max_;
  buffer_.clear();
  for (std::size_t i = from; i < to; ++i) {
    const Entry& entry = entries[i];
    const std::uint64_t at = base + buffer_.size();
    if ((segment.index_.empty() && points.empty()) || at - last_point >= kIndexEvery) {
      points.push_back({max_time, entry.seq, at});
      last_point = at;
    }
    const std::uint64_t time_us = entry.payload->summary().time_us;
    append_record(buffer_, entry.seq, time_us, entry.payload->bytes());
    max_time = std::max(max_time, time_us);
  }
  std::size_t written = 0;
  while (written < buffer_.size()) {
    const ssize_t n = ::pwrite(segment.fd_, buffer_.data() + written, buffer_.size() - written,
                               static_cast<off_t>(base + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // What reached the file of these records is cut off again, so the file holds whole
      // records. Should that fail too, the segment ends here and what lies beyond its size is
      // cut on the next start.
      if (::ftruncate(segment.fd_, static_cast<off_t>(base)) != 0) {
        segment.sealed_.store(true, std::memory_order_release);
        active_.reset();
      }
      return err;
    }
    written += static_cast<std::size_t>(n);
  }
  {
    std::lock_guard lock(mutex_);
    if (segment.records_ == 0) segment.first_time_us_ = entries[from].payload->summary().time_us;
    segment.index_.insert(segment.index_.end(), points.begin(), points.end());
    segment.records_ += to - from;
    segment.end_seq_ = entries[to - 1].seq + 1;
    segment.max_time_us_ = max_time;
    segment.last_write_ = Clock::now();
  }
  running_max_ = max_time;
  segment.size_.store(base + buffer_.size(), std::memory_order_release);
  dirty_ = true;
  if (buffer_.capacity() > (8u << 20)) std::string().swap(buffer_);
  return 0;
}

int Log::sync() {
  if (!active_ || !dirty_) return 0;
  dirty_ = false;
  return ::fdatasync(active_->fd_) == 0 ? 0 : errno;
}

void Log::remove_front() {
  std::shared_ptr<Segment> oldest = std::move(segments_.front());
  segments_.pop_front();
  ::unlink(oldest->path_.c_str());
  removed_end_ = std::max(removed_end_, oldest->end_seq_);
  oldest->sealed_.store(true, std::memory_order_release);
}

void Log::enforce_retention(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (const auto& s : segments_) total += s->size();
  const Clock::time_point too_old = now - limits_.max_age;
  while (!segments_.empty()) {
    const Segment& oldest = *segments_.front();
    const bool over_size = total > limits_.max_bytes && segments_.size() > 1;
    const bool over_age = oldest.records_ > 0 && oldest.last_write_ < too_old;
    const bool failed_empty = oldest.size() == 0 && segments_.front() != active_;
    if (!over_size && !over_age && !failed_empty) break;
    total -= oldest.size();
    if (segments_.front() == active_) active_.reset();  // the next append starts a new segment
    remove_front();
  }
}

std::optional<StartPoint> Log::find(std::uint64_t cursor) const {
  std::lock_guard lock(mutex_);
  for (const auto& segment : segments_) {
    if (segment->records_ == 0 || segment->max_time_us_ < cursor) continue;
    const auto& index = segment->index_;
    // The last point whose running maximum is still below the cursor; the first record
    // reaching it lies at or after that point.
    auto after = std::partition_point(index.begin(), index.end(),
                                      [&](const IndexPoint& p) { return p.prior_max < cursor; });
    if (after == index.begin()) return StartPoint{segment, 0, index.front().prior_max};
    const IndexPoint& point = *std::prev(after);
    return StartPoint{segment, point.offset, point.prior_max};
  }
  return std::nullopt;
}

SegmentPtr Log::segment_from(std::uint64_t seq) const {
  std::lock_guard lock(mutex_);
  for (const auto& segment : segments_) {
    if (segment->records_ > 0 && segment->end_seq_ > seq) return segment;
  }
  return nullptr;
}

std::uint64_t Log::removed_end() const {
  std::lock_guard lock(mutex_);
  return removed_end_;
}

Totals Log::totals() const {
  std::lock_guard lock(mutex_);
  Totals t;
  for (const auto& segment : segments_) {
    t.bytes += segment->size();
    t.payloads += segment->records_;
    if (!t.oldest_time_us && segment->records_ > 0) t.oldest_time_us = segment->first_time_us_;
  }
  return t;
}

}  // namespace qw::history
