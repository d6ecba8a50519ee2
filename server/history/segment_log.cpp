#include "history/segment_log.hpp"

#include "log.hpp"
#include "metrics/metrics.hpp"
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
// Appended data is handed to the disk in steps of about this much.
constexpr std::uint64_t kWritebackBytes = 1 << 20;
constexpr std::string_view kSuffix = ".seg";
constexpr std::string_view kIndexSuffix = ".idx";
constexpr std::string_view kPartSuffix = ".part";  // an index being written

// A segment's index file:
//   "QWSI" | u32 version | u64 first_seq, end_seq, records, data bytes, first time_us,
//   running maximum of time_us after it | u64 n, n × (prior_max, seq, offset) |
//   u64 m, m × (from, to, records or ~0 when unknown) | u32 CRC-32 of all before it
constexpr std::string_view kIndexMagic = "QWSI";
constexpr std::uint64_t kIndexVersion = 1;
constexpr std::size_t kIndexFixedBytes = 4 + 4 + 6 * 8 + 8 + 8 + 4;
constexpr std::uint64_t kUnknown = UINT64_MAX;
// A segment lists, logs and indexes at most this many damaged stretches; damage found beyond
// them joins the last one, counted but not logged, so that a segment damaged all over costs
// bounded memory, index and log.
constexpr std::size_t kMaxStretches = 64;
// Removals remembered for counting what paused readers lost: with 16 segments to a full
// history, this many outlast the history turning over many times while a reader waits.
constexpr std::size_t kRemovalsKept = 1024;

std::string segment_name(std::uint64_t first_seq) {
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.seg", static_cast<unsigned long long>(first_seq));
  return name;
}

std::optional<std::uint64_t> segment_seq(const std::string& name) {
  if (name.size() != 16 + kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  std::uint64_t seq = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + 16, seq, 16);
  if (ec != std::errc() || end != name.data() + 16 || seq >= kSeqLimit) return std::nullopt;
  return seq;
}

std::string index_path(const std::string& segment_path) {
  return segment_path.substr(0, segment_path.size() - kSuffix.size()) + std::string(kIndexSuffix);
}

Error os_error(const std::string& what, int err) { return Error(describe_os_error(err)).context(what); }

void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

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

bool write_file(const std::string& path, std::string_view bytes, int& err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
    return false;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == bytes.size() && ::fdatasync(fd) == 0;
  if (!ok) err = written == bytes.size() ? errno : (errno != 0 ? errno : EIO);
  ::close(fd);
  return ok;
}

}  // namespace

// ---- Segment ------------------------------------------------------------------------------

Segment::~Segment() { ::close(fd_); }

RecordReader Segment::reader(std::uint64_t offset) const {
  ReadOptions options;
  options.min_seq = first_seq_;
  options.sink = this;
  options.skip_damaged_tail = true;
  return RecordReader(fd_, offset, options);
}

Segment::Noted Segment::note_damage(const DamagedStretch& stretch) const {
  // Readers that started at different points agree on where the damage ends.
  for (const DamagedStretch& known : damaged_) {
    if (known.to == stretch.to) return Noted::known;
  }
  if (damaged_.size() < kMaxStretches) {
    damaged_.push_back(stretch);
    return Noted::listed;
  }
  DamagedStretch& last = damaged_.back();
  if (stretch.to < last.to) return Noted::known;  // taken for one merged already
  last.to = stretch.to;
  last.records = last.records && stretch.records ? std::optional(*last.records + *stretch.records) : std::nullopt;
  return Noted::merged;
}

void Segment::skipped(std::uint64_t from, std::uint64_t to, std::optional<std::uint64_t> last_seq,
                      std::optional<std::uint64_t> next_seq) const {
  DamagedStretch stretch{from, to, std::nullopt};
  Noted noted;
  bool first_merged = false;
  {
    std::lock_guard lock(mutex_);
    // The first sequence the stretch may have held, and the first one after it.
    std::uint64_t first = last_seq ? *last_seq + 1 : from == 0 ? first_seq_ : kUnknown;
    for (const IndexPoint& point : index_) {
      if (first == kUnknown && point.offset == from) first = point.seq;
    }
    const std::uint64_t after = next_seq ? *next_seq : sealed() ? end_seq_ : kUnknown;
    if (first != kUnknown && after != kUnknown && after >= first) stretch.records = after - first;
    noted = note_damage(stretch);
    if (noted == Noted::known) return;
    if (stretch.records) records_ -= std::min(records_, *stretch.records);
    // A damaged end: the segment ends at its last intact record, so a reader that has passed
    // it moves on to the next segment.
    if (!next_seq && sealed() && first != kUnknown) end_seq_ = std::min(end_seq_, first);
    first_merged = noted == Noted::merged && !std::exchange(merging_, true);
  }
  metrics::global().history_damaged.add(stretch.records.value_or(0));
  const std::string shown = utf8::lossy(path_);
  if (first_merged) {
    QW_WARN(log::target::history, "history segment damaged in many places; further damage counted, not logged",
            {"file", shown}, {"from", from});
  }
  if (noted != Noted::listed) return;
  if (stretch.records) {
    QW_WARN(log::target::history, "history records skipped as damaged", {"file", shown}, {"from", from}, {"to", to},
            {"records", *stretch.records});
  } else {
    QW_WARN(log::target::history, "history records skipped as damaged", {"file", shown}, {"from", from}, {"to", to});
  }
}

namespace {

// What a segment's index file holds.
struct IndexData {
  std::uint64_t first_seq = 0;
  std::uint64_t end_seq = 0;
  std::uint64_t records = 0;
  std::uint64_t data_bytes = 0;
  std::uint64_t first_time_us = 0;
  std::uint64_t max_time_us = 0;
  std::vector<IndexPoint> points;
  std::vector<DamagedStretch> damaged;
};

std::string encode_index(const IndexData& index) {
  std::string out(kIndexMagic);
  put_le(out, kIndexVersion, 4);
  for (std::uint64_t value : {index.first_seq, index.end_seq, index.records, index.data_bytes, index.first_time_us,
                              index.max_time_us}) {
    put_le(out, value, 8);
  }
  put_le(out, index.points.size(), 8);
  for (const IndexPoint& p : index.points) {
    for (std::uint64_t value : {p.prior_max, p.seq, p.offset}) put_le(out, value, 8);
  }
  put_le(out, index.damaged.size(), 8);
  for (const DamagedStretch& d : index.damaged) {
    for (std::uint64_t value : {d.from, d.to, d.records.value_or(kUnknown)}) put_le(out, value, 8);
  }
  put_le(out, crc32_of(out), 4);
  return out;
}

// Nothing, with the reason in `why`, when the bytes are not an intact index.
std::optional<IndexData> decode_index(std::string_view bytes, std::string& why) {
  why = "damaged";
  if (bytes.size() < kIndexFixedBytes || bytes.substr(0, 4) != kIndexMagic) return std::nullopt;
  const std::size_t body = bytes.size() - 4;
  if (get_le(bytes.data() + body, 4) != crc32_of(bytes.substr(0, body))) return std::nullopt;
  if (get_le(bytes.data() + 4, 4) != kIndexVersion) {
    why = "of another version";
    return std::nullopt;
  }
  const char* p = bytes.data() + 8;
  const char* const end = bytes.data() + body;
  auto next = [&p] {
    const std::uint64_t value = get_le(p, 8);
    p += 8;
    return value;
  };
  IndexData index;
  for (std::uint64_t* field : {&index.first_seq, &index.end_seq, &index.records, &index.data_bytes,
                               &index.first_time_us, &index.max_time_us}) {
    *field = next();
  }
  const std::uint64_t points = next();
  if (points > static_cast<std::uint64_t>(end - p) / 24) return std::nullopt;
  for (std::uint64_t i = 0; i < points; ++i) {
    IndexPoint point;
    point.prior_max = next();
    point.seq = next();
    point.offset = next();
    index.points.push_back(point);
  }
  if (end - p < 8) return std::nullopt;
  const std::uint64_t stretches = next();
  if (stretches != static_cast<std::uint64_t>(end - p) / 24 || (end - p) % 24 != 0) return std::nullopt;
  for (std::uint64_t i = 0; i < stretches; ++i) {
    DamagedStretch d;
    d.from = next();
    d.to = next();
    if (const std::uint64_t records = next(); records != kUnknown) d.records = records;
    index.damaged.push_back(d);
  }
  // The counts must fit the sequence range and the data; then what find() relies on: points
  // in order, inside the data, the first at its start.
  why = "it does not match the segment";
  if (index.end_seq < index.first_seq || index.end_seq > kSeqLimit || index.records > index.end_seq - index.first_seq ||
      index.records > index.data_bytes / kHeaderBytes ||
      (index.records > 0 && index.first_time_us > index.max_time_us)) {
    return std::nullopt;
  }
  const bool points_fit = index.records == 0 ? index.points.empty()
                                             : !index.points.empty() && index.points.front().offset == 0;
  if (!points_fit) return std::nullopt;
  for (std::size_t i = 0; i < index.points.size(); ++i) {
    const IndexPoint& point = index.points[i];
    if (point.offset >= index.data_bytes || point.seq < index.first_seq || point.seq >= index.end_seq ||
        point.prior_max > index.max_time_us) {
      return std::nullopt;
    }
    const IndexPoint* before = i > 0 ? &index.points[i - 1] : nullptr;
    if (before && (point.offset <= before->offset || point.seq <= before->seq || point.prior_max < before->prior_max)) {
      return std::nullopt;
    }
  }
  if (index.damaged.size() > kMaxStretches) return std::nullopt;
  for (const DamagedStretch& d : index.damaged) {
    if (d.from >= d.to || d.to > index.data_bytes) return std::nullopt;
  }
  why.clear();
  return index;
}

// Whether an intact record with sequence `seq` starts at `offset`.
bool record_at(int fd, std::uint64_t offset, std::uint64_t seq) {
  std::string bytes;
  if (!read_at(fd, offset, kHeaderBytes, bytes) || bytes.size() < kHeaderBytes) return false;
  const std::uint64_t length = get_le(bytes.data(), 4);
  if (length > kMaxPayloadBytes || !read_at(fd, offset, kHeaderBytes + length, bytes)) return false;
  RecordView record;
  std::size_t size = 0;
  return parse_record(bytes, record, size) == Parsed::record && record.seq == seq;
}

}  // namespace

std::uint64_t Limits::segment_bytes_for(std::uint64_t max_bytes) {
  return std::clamp<std::uint64_t>(max_bytes / 16, 4096, 64u << 20);
}

// ---- opening ------------------------------------------------------------------------------

Result<std::unique_ptr<Log>> Log::open(const std::string& dir, const Limits& limits) {
  auto log = prepare(dir, limits);
  if (log) (*log)->load();
  return log;
}

Result<std::unique_ptr<Log>> Log::prepare(const std::string& dir, const Limits& limits) {
  const std::string shown = utf8::lossy(dir);
  std::error_code ec;
  // The payloads are the node's own business, whatever umask the service was started under:
  // a directory it makes and every file it writes are for its user alone.
  if (!fs::exists(dir, ec)) ec = make_private_directories(dir);
  if (ec) return Error(ec.message()).context("creating the history directory " + shown);
  // Two processes appending to one history would interleave their records. The lock is on the
  // directory itself, which no one can delete from under it as they could a lock file.
  int lock_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_fd < 0) return os_error("opening " + shown, errno);
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK) return Error("another process keeps its history there").context("locking " + shown);
    return os_error("locking " + shown, err);
  }
  // Found now rather than as a failed write for every payload.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    int err = errno;
    ::close(lock_fd);
    return os_error("writing to " + shown, err);
  }
  std::unique_ptr<Log> log(new Log(dir, lock_fd, limits));
  if (auto listed = log->list_segments(); !listed) {
    return std::move(listed.error()).context("reading the history in " + shown);
  }
  if (auto found = log->find_recovered_end(); !found) {
    return std::move(found.error()).context("reading the history in " + shown);
  }
  return log;
}

Status Log::list_segments() {
  std::vector<std::pair<std::uint64_t, std::string>> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir_, ec)) {
    const std::string name = item.path().filename().string();
    if (auto seq = segment_seq(name); seq && item.is_regular_file()) {
      names.emplace_back(*seq, item.path().string());
    } else if (name.ends_with(kIndexSuffix) || name.ends_with(kPartSuffix)) {
      leftovers_.push_back(item.path().string());
    }
  }
  if (ec) return Error(ec.message());
  std::sort(names.begin(), names.end());
  for (const auto& [first_seq, path] : names) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return os_error("opening " + utf8::lossy(path), errno);
    Found found;
    found.segment = std::make_shared<Segment>(path, fd, first_seq);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error("reading " + utf8::lossy(path), errno);
    found.size = static_cast<std::uint64_t>(st.st_size);
    found.modified = Clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    found_.push_back(std::move(found));
  }
  return Unit{};
}

bool Log::read_index(Segment& segment, std::uint64_t data_bytes, std::string& why) {
  const std::string path = index_path(segment.path_);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ENOENT ? "missing" : describe_os_error(errno);
    return false;
  }
  struct stat st {};
  std::string bytes;
  bool read = ::fstat(fd, &st) == 0;
  // No larger than an index of this segment can be: a point per kIndexEvery bytes at most.
  const std::uint64_t largest = kIndexFixedBytes + 24 * (data_bytes / kIndexEvery + 1 + kMaxStretches);
  const bool fits = read && static_cast<std::uint64_t>(st.st_size) <= largest;
  if (fits) read = read_at(fd, 0, static_cast<std::size_t>(st.st_size), bytes);
  if (!read) why = describe_os_error(errno);
  ::close(fd);
  if (!read) return false;
  if (!fits) {
    why = "it does not match the segment";
    return false;
  }
  auto index = decode_index(bytes, why);
  if (!index) return false;
  if (index->first_seq != segment.first_seq_ || index->data_bytes != data_bytes) {
    why = "it does not match the segment";
    return false;
  }
  std::lock_guard lock(segment.mutex_);
  segment.index_ = std::move(index->points);
  segment.damaged_ = std::move(index->damaged);
  segment.end_seq_ = index->end_seq;
  segment.records_ = index->records;
  segment.first_time_us_ = index->first_time_us;
  segment.max_time_us_ = index->max_time_us;
  segment.size_.store(data_bytes, std::memory_order_release);
  return true;
}

Status Log::find_recovered_end() {
  // The newest segment with an intact record tells; nearly always the newest of all.
  for (auto it = found_.rbegin(); it != found_.rend(); ++it) {
    Segment& segment = *it->segment;
    std::optional<std::uint64_t> end;
    if (!last_record_end(segment, it->size, end)) return os_error("reading " + utf8::lossy(segment.path_), errno);
    it->indexed = read_index(segment, it->size, it->why);
    // New records are numbered from here on: the index may not end before the last intact
    // record, nor after it by more records than the damaged rest of the file could have held.
    const bool agrees =
        end && *end <= segment.end_seq_ && segment.end_seq_ - *end <= it->size / kHeaderBytes;
    if (it->indexed && !agrees) forget_index(*it, "it does not match the segment");
    if (it->indexed || end) {
      recovered_end_ = it->indexed ? segment.end_seq_ : *end;
      return Unit{};
    }
  }
  recovered_end_ = 0;
  return Unit{};
}

bool Log::last_record_end(const Segment& segment, std::uint64_t size, std::optional<std::uint64_t>& end) {
  std::uint64_t seq = 0;
  switch (find_last_record(segment.fd_, size, segment.first_seq_, seq)) {
    case LastRecord::found: end = seq + 1; return true;
    case LastRecord::none: return true;
    case LastRecord::io_error: return false;
    case LastRecord::too_costly: break;
  }
  // An end that is costly to read backwards: read the segment from its start.
  ReadOptions options;
  options.min_seq = segment.first_seq_;
  options.skip_damaged_tail = true;
  options.chunk_bytes = 1 << 20;
  RecordReader reader(segment.fd_, 0, options);
  RecordView record;
  RecordReader::Status status;
  while ((status = reader.next(size, record)) == RecordReader::Status::record) end = record.seq + 1;
  return status != RecordReader::Status::io_error;
}

void Log::forget_index(Found& file, const char* why) {
  file.indexed = false;
  file.why = why;
  std::lock_guard lock(file.segment->mutex_);
  file.segment->index_.clear();
  file.segment->damaged_.clear();
}

void Log::load() {
  for (const std::string& path : leftovers_) {
    // An index whose segment is gone, or one that was being written when the process ended.
    const bool orphan = !path.ends_with(kIndexSuffix) ||
                        !fs::exists(path.substr(0, path.size() - kIndexSuffix.size()) + std::string(kSuffix));
    if (orphan) ::unlink(path.c_str());
  }
  leftovers_.clear();
  std::deque<std::shared_ptr<Segment>> loaded;
  std::vector<std::shared_ptr<Segment>> scanned;
  std::uint64_t prior_max = 0;
  std::uint64_t last_end = 0;
  for (std::size_t i = 0; i < found_.size(); ++i) {
    Found& file = found_[i];
    Segment& segment = *file.segment;
    const bool newest = i + 1 == found_.size();
    // A segment's records come before the next segment's first one, named in its file name.
    const std::uint64_t end_seq = newest ? recovered_end_ : std::min(recovered_end_, found_[i + 1].segment->first_seq_);
    // Those not looked at while preparing; an index already found unusable stays so.
    if (!file.indexed && file.why.empty()) file.indexed = read_index(segment, file.size, file.why);
    if (file.indexed && segment.first_seq_ < last_end) forget_index(file, "its sequence overlaps the previous segment's");
    if (file.indexed && segment.end_seq_ > end_seq) forget_index(file, "its sequence overlaps the next segment's");
    if (!file.indexed) {
      // The segment that was being written has no index yet; any other one should have.
      if (!newest || file.why != "missing") {
        QW_WARN(log::target::history, "history segment index unusable; segment scanned",
                {"file", utf8::lossy(segment.path_)}, {"reason", file.why});
      }
      const Scanned scan = scan_segment(segment, file.size, std::max(segment.first_seq_, last_end), end_seq, prior_max);
      if (scan == Scanned::unreadable) continue;  // left as it is, for the operator
      if (scan == Scanned::empty) {
        ::unlink(segment.path_.c_str());
        ::unlink(index_path(segment.path_).c_str());
        continue;
      }
      scanned.push_back(file.segment);  // its index is written by the next flush
    }
    segment.sealed_.store(true, std::memory_order_release);  // appends go to a new segment
    {
      std::lock_guard lock(segment.mutex_);
      segment.last_write_ = file.modified;
      prior_max = segment.max_time_us_;
      last_end = segment.end_seq_;
    }
    loaded.push_back(file.segment);
  }
  found_.clear();
  {
    std::lock_guard write(append_mutex_);
    running_max_ = prior_max;
  }
  std::lock_guard lock(mutex_);
  segments_ = std::move(loaded);
  sealing_.insert(sealing_.end(), scanned.begin(), scanned.end());
  removed_end_ = segments_.empty() ? recovered_end_ : segments_.front()->first_seq_;
}

Log::Scanned Log::scan_segment(Segment& segment, std::uint64_t file_size, std::uint64_t min_seq, std::uint64_t end_seq,
                               std::uint64_t prior_max) {
  const std::string shown = utf8::lossy(segment.path_);
  ReadOptions options;
  options.min_seq = min_seq;
  options.end_seq = end_seq;
  options.sink = &segment;
  options.chunk_bytes = 1 << 20;
  RecordReader reader(segment.fd_, 0, options);
  std::vector<IndexPoint> points;
  std::uint64_t records = 0;
  std::uint64_t first_time = 0;
  std::uint64_t last_seq = min_seq;
  std::uint64_t at = 0;
  RecordView record;
  RecordReader::Status status;
  while ((status = reader.next(file_size, record)) == RecordReader::Status::record) {
    at = reader.offset() - kHeaderBytes - record.payload.size();
    if (points.empty() || at - points.back().offset >= kIndexEvery) points.push_back({prior_max, record.seq, at});
    if (records == 0) first_time = record.time_us;
    ++records;
    prior_max = std::max(prior_max, record.time_us);
    last_seq = record.seq + 1;
    at = reader.offset();
  }
  if (status == RecordReader::Status::io_error) {
    // Kept as far as it could be read; nothing is cut from a disk that fails to answer.
    QW_ERROR(log::target::history, "history segment could not be read to its end", {"file", shown},
             {"offset", reader.offset()}, {"error", describe_os_error(errno)});
    if (records == 0) return Scanned::unreadable;
    file_size = at;
  }
  if (at < file_size) {
    QW_WARN(log::target::history, "history segment cut at its last intact record", {"file", shown},
            {"offset", at}, {"dropped_bytes", file_size - at});
    if (::ftruncate(segment.fd_, static_cast<off_t>(at)) == 0) ::fsync(segment.fd_);
  }
  if (records == 0) return Scanned::empty;
  std::lock_guard lock(segment.mutex_);
  segment.index_ = std::move(points);
  segment.end_seq_ = last_seq;
  segment.records_ = records;
  segment.first_time_us_ = first_time;
  segment.max_time_us_ = prior_max;
  segment.size_.store(at, std::memory_order_release);
  return Scanned::kept;
}

Log::~Log() {
  seal_active();
  flush();
  ::close(lock_fd_);
}

void Log::seal_active() {
  std::lock_guard write(append_mutex_);
  if (!active_) return;
  std::lock_guard lock(mutex_);
  active_->sealed_.store(true, std::memory_order_release);
  sealing_.push_back(std::move(active_));
}

// ---- the writer ---------------------------------------------------------------------------

int Log::start_segment(std::uint64_t first_seq) {
  const std::string path = dir_ + "/" + segment_name(first_seq);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  auto segment = std::make_shared<Segment>(path, fd, first_seq);
  segment->max_time_us_ = running_max_;
  segment->end_seq_ = first_seq;
  std::lock_guard lock(mutex_);
  if (active_) {
    // The flusher writes it out and then its index.
    active_->sealed_.store(true, std::memory_order_release);
    sealing_.push_back(active_);
  }
  segments_.push_back(segment);
  new_names_ = true;
  active_ = std::move(segment);
  return 0;
}

int Log::append(const std::vector<Entry>& entries, std::size_t* stored) {
  std::lock_guard write(append_mutex_);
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
  std::uint64_t last_point = 0;
  bool have_point = false;
  {
    std::lock_guard lock(segment.mutex_);
    if (!segment.index_.empty()) {
      last_point = segment.index_.back().offset;
      have_point = true;
    }
  }
  std::vector<IndexPoint> points;
  std::uint64_t max_time = running_max_;
  std::optional<std::uint64_t> first_time;
  std::uint64_t ahead = 0;
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
  const auto latest = static_cast<std::uint64_t>((now + kMaxTimeAhead).count());
  buffer_.clear();
  for (std::size_t i = from; i < to; ++i) {
    const Entry& entry = entries[i];
    const std::uint64_t at = base + buffer_.size();
    if (!have_point || at - last_point >= kIndexEvery) {
      points.push_back({max_time, entry.seq, at});
      last_point = at;
      have_point = true;
    }
    std::uint64_t time_us = entry.payload->summary().time_us;
    if (time_us > latest) {
      time_us = max_time > 0 ? max_time : static_cast<std::uint64_t>(now.count());
      ++ahead;
    }
    if (!first_time) first_time = time_us;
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
        std::lock_guard lock(mutex_);
        segment.sealed_.store(true, std::memory_order_release);
        sealing_.push_back(std::move(active_));
      }
      return err;
    }
    written += static_cast<std::size_t>(n);
  }
  {
    std::lock_guard lock(segment.mutex_);
    if (segment.records_ == 0) segment.first_time_us_ = *first_time;
    segment.index_.insert(segment.index_.end(), points.begin(), points.end());
    segment.records_ += to - from;
    segment.end_seq_ = entries[to - 1].seq + 1;
    segment.max_time_us_ = max_time;
    segment.last_write_ = Clock::now();
  }
  running_max_ = max_time;
  if (ahead > 0) metrics::global().history_time_ahead.add(ahead);
  segment.size_.store(base + buffer_.size(), std::memory_order_release);
  if (buffer_.capacity() > (8u << 20)) std::string().swap(buffer_);
  return 0;
}

// ---- the flusher --------------------------------------------------------------------------

int Log::seal(Segment& segment) {
  // The records reach the disk before an index that describes them.
  if (segment.size() == 0) return 0;
  if (::fdatasync(segment.fd_) != 0) return errno;
  IndexData index;
  {
    std::lock_guard lock(segment.mutex_);
    if (segment.removed()) return 0;
    index.first_seq = segment.first_seq_;
    index.end_seq = segment.end_seq_;
    index.records = segment.records_;
    index.data_bytes = segment.size();
    index.first_time_us = segment.first_time_us_;
    index.max_time_us = segment.max_time_us_;
    index.points = segment.index_;
    index.damaged = segment.damaged_;
  }
  const std::string path = index_path(segment.path_);
  const std::string part = path + std::string(kPartSuffix);
  int err = 0;
  if (!write_file(part, encode_index(index), err)) {
    ::unlink(part.c_str());
    return err;
  }
  if (::rename(part.c_str(), path.c_str()) != 0) return errno;
  return 0;
}

int Log::flush() {
  std::vector<std::shared_ptr<Segment>> sealing;
  std::shared_ptr<Segment> newest;
  bool new_names = false;
  {
    std::lock_guard lock(mutex_);
    sealing.swap(sealing_);
    new_names = std::exchange(new_names_, false);
    if (!segments_.empty()) newest = segments_.back();
  }
  int err = 0;
  for (const auto& segment : sealing) {
    if (int failed = seal(*segment)) err = failed;
    else new_names = true;
  }
  if (new_names) sync_directory(dir_);  // new segments and indexes survive a power loss
  if (newest && !newest->sealed()) {
    const std::uint64_t size = newest->size();
    if (size > newest->synced_) {
      if (::fdatasync(newest->fd_) != 0) err = errno;
      else newest->synced_ = size;
    }
  }
  return err;
}

void Log::start_writeback() {
  std::shared_ptr<Segment> newest;
  {
    std::lock_guard lock(mutex_);
    if (!segments_.empty()) newest = segments_.back();
  }
  if (!newest) return;
  const std::uint64_t size = newest->size();
  if (size < newest->writeback_from_ + kWritebackBytes) return;
  ::sync_file_range(newest->fd_, static_cast<off_t>(newest->writeback_from_),
                    static_cast<off_t>(size - newest->writeback_from_), SYNC_FILE_RANGE_WRITE);
  newest->writeback_from_ = size;
}

void Log::remove_front() {
  std::shared_ptr<Segment> oldest = std::move(segments_.front());
  segments_.pop_front();
  // It needs no index any more; and its space is given back once no one holds it open.
  std::erase(sealing_, oldest);
  ::unlink(oldest->path_.c_str());
  ::unlink(index_path(oldest->path_).c_str());
  std::lock_guard lock(oldest->mutex_);
  oldest->removed_.store(true, std::memory_order_release);
  removed_end_ = std::max(removed_end_, oldest->end_seq_);
  if (oldest->records_ > 0) {
    if (removed_.size() == kRemovalsKept) {
      // The two oldest become one: a range's count stays bounded by the records it held,
      // however far its sequence numbers jump (a restart skips what it had reserved).
      removed_[1].first_seq = removed_.front().first_seq;
      removed_[1].records += removed_.front().records;
      removed_.pop_front();
    }
    removed_.push_back({oldest->first_seq_, oldest->end_seq_, oldest->records_});
  }
  oldest->sealed_.store(true, std::memory_order_release);
}

bool Log::make_room() {
  std::shared_ptr<Segment> oldest;
  {
    std::lock_guard lock(mutex_);
    // Never the segment being written, which is the newest.
    if (segments_.size() < 2 || !segments_.front()->sealed()) return false;
    oldest = segments_.front();
    remove_front();
  }
  QW_WARN(log::target::history, "history segment removed to make room on a full disk",
          {"file", utf8::lossy(oldest->path_)}, {"bytes", oldest->size()});
  return true;
}

void Log::enforce_retention(Clock::time_point now) {
  const Clock::time_point too_old = now - limits_.max_age;
  {
    // The segment being written goes too once nothing was added to it for the age bound: it
    // is sealed first, under the writer's lock, so that no append lands in a removed file.
    std::lock_guard write(append_mutex_);
    if (active_) {
      bool idle = false;
      {
        std::lock_guard lock(active_->mutex_);
        idle = active_->records_ > 0 && active_->last_write_ < too_old;
      }
      if (idle) {
        std::lock_guard lock(mutex_);
        active_->sealed_.store(true, std::memory_order_release);
        sealing_.push_back(std::move(active_));
      }
    }
  }
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (const auto& s : segments_) total += s->size();
  while (!segments_.empty()) {
    const Segment& oldest = *segments_.front();
    bool over_age = false;
    {
      std::lock_guard segment_lock(oldest.mutex_);
      over_age = oldest.records_ > 0 && oldest.last_write_ < too_old;
    }
    // Only the newest segment may be unsealed, and it stays while anything is newer.
    const bool over_size = total > limits_.max_bytes && segments_.size() > 1;
    const bool sealed_empty = oldest.size() == 0;
    if (!oldest.sealed() || (!over_size && !over_age && !sealed_empty)) break;
    total -= oldest.size();
    remove_front();
  }
}

// ---- readers ------------------------------------------------------------------------------

template <class Reaches, class Before>
std::optional<StartPoint> Log::start_point(Reaches reaches, Before before) const {
  StartPoint start;
  std::uint64_t point_seq = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& segment : segments_) {
      std::lock_guard segment_lock(segment->mutex_);
      if (segment->records_ == 0 || !reaches(*segment)) continue;
      const auto& index = segment->index_;
      auto after = std::partition_point(index.begin(), index.end(), before);
      const IndexPoint& point = after == index.begin() ? index.front() : *std::prev(after);
      start = StartPoint{segment, after == index.begin() ? 0 : point.offset, point.prior_max};
      point_seq = point.seq;
      break;
    }
  }
  if (!start.segment) return std::nullopt;
  // A point read from an index file is believed only where its record is.
  if (start.offset > 0 && !record_at(start.segment->fd_, start.offset, point_seq)) {
    start.offset = 0;
    std::lock_guard segment_lock(start.segment->mutex_);
    start.prior_max = start.segment->index_.front().prior_max;
  }
  return start;
}

std::optional<StartPoint> Log::find(std::uint64_t cursor) const {
  // The last point whose running maximum is still below the cursor; the first record
  // reaching it lies at or after that point.
  return start_point([&](const Segment& segment) { return segment.max_time_us_ >= cursor; },
                     [&](const IndexPoint& p) { return p.prior_max < cursor; });
}

std::optional<StartPoint> Log::find_seq(std::uint64_t seq) const {
  // The last point at or before the sequence.
  return start_point([&](const Segment& segment) { return segment.end_seq_ > seq; },
                     [&](const IndexPoint& p) { return p.seq <= seq; });
}

SegmentPtr Log::segment_from(std::uint64_t seq) const {
  std::lock_guard lock(mutex_);
  for (const auto& segment : segments_) {
    std::lock_guard segment_lock(segment->mutex_);
    if (segment->records_ > 0 && segment->end_seq_ > seq) return segment;
  }
  return nullptr;
}

std::uint64_t Log::removed_end() const {
  std::lock_guard lock(mutex_);
  return removed_end_;
}

std::uint64_t Log::removed_records(std::uint64_t from, std::uint64_t to, std::uint64_t read_first,
                                   std::uint64_t read) const {
  std::lock_guard lock(mutex_);
  to = std::min(to, removed_end_);
  if (from >= to) return 0;
  const std::uint64_t remembered = removed_.empty() ? removed_end_ : removed_.front().first_seq;
  std::uint64_t count = from < remembered ? std::min(to, remembered) - from : 0;
  auto it = std::partition_point(removed_.begin(), removed_.end(), [&](const Removed& r) { return r.end_seq <= from; });
  for (; it != removed_.end() && it->first_seq < to; ++it) {
    const std::uint64_t records = it->first_seq == read_first ? it->records - std::min(it->records, read) : it->records;
    count += std::min(records, std::min(to, it->end_seq) - std::max(from, it->first_seq));
  }
  return count;
}

Totals Log::totals() const {
  std::lock_guard lock(mutex_);
  Totals t;
  for (const auto& segment : segments_) {
    std::lock_guard segment_lock(segment->mutex_);
    t.bytes += segment->size();
    t.payloads += segment->records_;
    if (!t.oldest_time_us && segment->records_ > 0) t.oldest_time_us = segment->first_time_us_;
  }
  return t;
}

}  // namespace qw::history
