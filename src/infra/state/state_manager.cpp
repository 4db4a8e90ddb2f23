#include "infra/state/state_manager.hpp"

#include "util/unique_fd.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace skiv {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "skiv::infra::state";

// Every temporary file of a save is named this and a random suffix.
constexpr std::string_view kTempPrefix = "workspace.json.tmp";

using file_io::openat_retry;

int open_retry(const char* path, int flags, unsigned mode = 0) { return openat_retry(AT_FDCWD, path, flags, mode); }

// Temporary files left by saves that were killed midway. Called under the
// state lock, which every writer holds while its own file exists, so any
// found is stale. Removal is best effort: a leftover costs only space.
void remove_stale_temporaries(int dir) {
    const int listed = openat_retry(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* d = ::fdopendir(listed);
    if (!d) {
        ::close(listed);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d))
        if (std::string_view(e->d_name).starts_with(kTempPrefix)) stale.emplace_back(e->d_name);
    ::closedir(d);
    // Unlinking removes a link itself, never what it points at.
    for (const auto& name : stale) ::unlinkat(dir, name.c_str(), 0);
}

// The file's text while it is parsed. A large state file gets a mapping of
// its own with large pages asked for: faulting tens of megabytes of fresh
// heap in 4 KiB pages costs more than parsing them. Smaller ones stay on the
// heap, where the memory of the last load is usually at hand.
class ReadBuffer {
public:
    ReadBuffer() = default;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() {
        if (map_) ::munmap(map_, capacity_);
    }

    char* data() { return map_ ? static_cast<char*>(map_) : heap_.data(); }
    std::size_t capacity() const { return capacity_; }

    // Grows to `capacity` bytes, keeping the content; false when out of memory.
    bool reserve(std::size_t capacity) {
        if (!map_ && capacity < kMapFrom) {
            heap_.resize(capacity);
            capacity_ = capacity;
            return true;
        }
        void* p = map_ ? ::mremap(map_, capacity_, capacity, MREMAP_MAYMOVE)
                       : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        ::madvise(p, capacity, MADV_HUGEPAGE);
        if (!map_) {
            std::memcpy(p, heap_.data(), heap_.size());
            heap_ = std::string();
        }
        map_ = p;
        capacity_ = capacity;
        return true;
    }

private:
    static constexpr std::size_t kMapFrom = std::size_t{8} << 20;
    std::string heap_;
    void* map_ = nullptr;
    std::size_t capacity_ = 0;
};

// flock, tried again while a signal interrupts it; 0 or the error.
int lock_file(int fd, int operation) {
    int rc;
    do rc = ::flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> lock_wait_ms{30000};

// The first pause between two tries of a held file lock, and the longest.
constexpr std::chrono::milliseconds kFirstRetry{2};
constexpr std::chrono::milliseconds kLongestRetry{50};

// One queue per workspace in this process, shared by every StateManager of
// it and dropped once nobody holds or waits for it.
std::shared_ptr<AsyncLock> queue_for(const std::filesystem::path& state_dir) {
    // Two spellings of one directory share a queue; should they not, the
    // file lock still excludes them.
    std::error_code ec;
    std::filesystem::path key = std::filesystem::weakly_canonical(state_dir, ec);
    if (ec) key = state_dir.lexically_normal();
    return AsyncLock::named("state:" + key.native());
}

// One try of the file lock: 0 when taken, EWOULDBLOCK while another holds it.
int try_file_lock(int fd) { return lock_file(fd, LOCK_EX | LOCK_NB); }

}  // namespace

struct StateManager::Loaded {
    WorkspaceState state;
    std::optional<FileStamp> stamp;
};

StateManager::StateManager(std::filesystem::path workspace_root)
    : state_dir_(std::move(workspace_root) / ".skiv"),
      state_file_(state_dir_ / "workspace.json"),
      lock_file_(state_dir_ / "workspace.json.lock") {}

Result<StateManager::Loaded> StateManager::read_state() const {
    struct stat st;
    if (::stat(state_file_.c_str(), &st) != 0) return SkivError::not_initialized();

    UniqueFd fd(open_retry(state_file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return SkivError::io_errno(errno);
    ReadBuffer buffer;
    const bool sized = ::fstat(fd.get(), &st) == 0 && st.st_size > 0;
    if (!buffer.reserve(sized ? static_cast<std::size_t>(st.st_size) + 1 : 4096)) return SkivError::io_errno(ENOMEM);
    auto room = [&buffer](std::size_t len) -> std::span<char> {
        if (len == buffer.capacity() && !buffer.reserve(buffer.capacity() * 2)) return {};
        return {buffer.data() + len, buffer.capacity() - len};
    };
    SKIV_TRY(std::size_t len, file_io::read_to_end(fd.get(), room));
    const std::string_view text(buffer.data(), len);
    if (!text::is_valid_utf8(text)) return SkivError::io("stream did not contain valid UTF-8");

    // Stamp the file just read: a writer replaces the file by a rename, so the
    // open descriptor keeps describing the content in `text`.
    Loaded out;
    if (::fstat(fd.get(), &st) == 0) out.stamp = stamp_of(st);

    auto state = parse_workspace_state(text);
    if (!state.ok()) return SkivError::state(state.error().message());
    out.state = std::move(state).value();
    return out;
}

Result<WorkspaceState> StateManager::load_snapshot() const {
    SKIV_TRY(Loaded loaded, read_state());
    return std::move(loaded.state);
}

Result<WorkspaceState> StateManager::load() {
    SKIV_TRY(Loaded loaded, read_state());
    last_seen_ = loaded.stamp;
    return std::move(loaded.state);
}

Result<std::optional<WorkspaceState>> StateManager::load_if_changed() {
    SKIV_TRY(bool unchanged, unchanged_since_load());
    if (unchanged) return std::optional<WorkspaceState>{};
    SKIV_TRY(WorkspaceState state, load());
    return std::optional<WorkspaceState>(std::move(state));
}

Result<bool> StateManager::unchanged_since_load() const {
    struct stat st;
    if (::stat(state_file_.c_str(), &st) != 0) return SkivError::not_initialized();
    return last_seen_ && *last_seen_ == stamp_of(st);
}

StateManager::FileStamp StateManager::stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                     static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec),
                     static_cast<std::int64_t>(st.st_size),        static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino)};
}

Result<void> StateManager::save(const WorkspaceState& state) const {
    // Render before locking: a state that cannot be written touches no file.
    SKIV_TRY(std::string text, render(state));
    SKIV_TRY(StateLock lock, StateLock::acquire(*this, /*missing_is_uninitialized=*/false));
    return replace_file(text);
}

Result<bool> StateManager::create(const WorkspaceState& state) const {
    SKIV_TRY(std::string text, render(state));
    SKIV_TRY(StateLock lock, StateLock::acquire(*this, /*missing_is_uninitialized=*/false));
    struct stat st;
    if (::lstat(state_file_.c_str(), &st) == 0) return false;
    if (errno != ENOENT) return SkivError::io_errno(errno);
    SKIV_TRY_VOID(replace_file(text));
    return true;
}

Result<std::string> StateManager::render(const WorkspaceState& state) {
    if (log::enabled(log::Level::Debug, kTarget))
        log::debug(kTarget, "saving workspace state",
                   {{"sessions", std::to_string(state.sessions.size())},
                    {"agents", std::to_string(state.agents.size())}});
    auto text = to_pretty_json(state);
    if (!text.ok()) return SkivError::state(text.error().message());
    return std::move(text).value();
}

Result<void> StateManager::replace_file(std::string_view text) const {
    UniqueFd dir(open_retry(state_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return SkivError::io_errno(errno);
    remove_stale_temporaries(dir.get());

    // A name of its own, created afresh: a file or link left at any other name
    // can never be written through.
    std::string tmp = Uuid::new_v4().to_string();
    std::erase(tmp, '-');
    const file_io::TemporaryFile temporary{.name = std::string(kTempPrefix) + "." + tmp, .open_flags = O_NOFOLLOW};
    return file_io::write_and_rename(dir.get(), temporary, state_file_.filename(), text);
}

Result<UniqueFd> StateManager::StateLock::open(const StateManager& m, bool missing_is_uninitialized) {
    // A descriptor of its own per call: flock then also excludes other threads
    // of this process, not only other processes.
    // Never through a link: one left there would have its target created or locked.
    UniqueFd fd(open_retry(m.lock_file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        int err = errno;
        if (err == ENOENT && missing_is_uninitialized) return SkivError::not_initialized();
        return SkivError::io_errno(err);
    }
    return fd;
}

Result<StateManager::StateLock> StateManager::StateLock::acquire(const StateManager& m,
                                                                 bool missing_is_uninitialized) {
    const auto deadline = Clock::now() + lock_wait_limit();
    auto queue = queue_for(m.state_dir_);
    AsyncLock::Guard turn = queue->lock_blocking();
    SKIV_TRY(UniqueFd fd, open(m, missing_is_uninitialized));
    for (auto pause = kFirstRetry;; pause = std::min(pause * 2, kLongestRetry)) {
        const int err = try_file_lock(fd.get());
        if (err == 0) return StateLock(std::move(queue), std::move(turn), std::move(fd));
        if (err != EWOULDBLOCK) return SkivError::io_errno(err);
        const auto now = Clock::now();
        if (now >= deadline) return m.locked_elsewhere();
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    }
}

asio::awaitable<Result<StateManager::StateLock>> StateManager::StateLock::acquire_async(const StateManager& m) {
    // Counted from the call: time spent behind this process's own writers
    // is part of the wait.
    const auto deadline = Clock::now() + lock_wait_limit();
    auto queue = queue_for(m.state_dir_);
    AsyncLock::Guard turn = co_await queue->lock();
    SKIV_CO_TRY(UniqueFd fd, open(m, /*missing_is_uninitialized=*/true));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto pause = kFirstRetry;; pause = std::min(pause * 2, kLongestRetry)) {
        const int err = try_file_lock(fd.get());
        if (err == 0) co_return StateLock(std::move(queue), std::move(turn), std::move(fd));
        if (err != EWOULDBLOCK) co_return SkivError::io_errno(err);
        const auto now = Clock::now();
        if (now >= deadline) co_return m.locked_elsewhere();
        timer.expires_after(std::min<Clock::duration>(pause, deadline - now));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

std::chrono::milliseconds StateManager::lock_wait_limit() { return std::chrono::milliseconds(lock_wait_ms.load()); }

std::chrono::milliseconds StateManager::set_lock_wait_limit(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(lock_wait_ms.exchange(limit.count()));
}

SkivError StateManager::locked_elsewhere() const {
    return SkivError::other("State file is locked by another process: " + text::lossy_utf8(state_file_.native()));
}

}  // namespace skiv
