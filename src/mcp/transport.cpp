/*
 * Moves newline-framed JSON-RPC messages between two descriptors and the server. Reading goes from
 * read_message through read_line to fill_buffer, which refills the one shared buffer; writing goes
 * from write_message, for large replies by way of gather, to write_all. Each stream is set up on
 * first use by prepare, which picks asynchronous or plain blocking calls, and can fall back to
 * blocking later if Asio reports that the descriptor is not supported. The buffer, its positions
 * and the stream modes are unguarded members, so at most one read and one write may be in progress
 * at a time.
 */
#include "mcp/transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/file_io.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace skiv::mcp {
namespace {

// Makes an awaited operation return its error code and byte count as values instead of throwing,
// so callers can tell end of input and unsupported descriptors from real errors.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Whether epoll can watch the descriptor: pipes, sockets and terminals.
bool pollable(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return true;
    // /dev/null is a character device but no terminal, so it ends up on the blocking path.
    return S_ISCHR(st.st_mode) && ::isatty(fd) == 1;
}

// Values in the system and generic categories are errno numbers and are kept as such; other
// categories, such as Asio's own, have unrelated numbering, so only their message is passed on.
SkivError io_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return SkivError::io_errno(ec.value());
    return SkivError::io(ec.message());
}

}  // namespace

StdioTransport::StdioTransport(asio::any_io_executor ex, int in_fd, int out_fd)
    : ex_(std::move(ex)), in_{in_fd, Mode::Unset, -1, std::nullopt}, out_{out_fd, Mode::Unset, -1, std::nullopt} {}

StdioTransport::~StdioTransport() {
    release(in_);
    release(out_);
}

void StdioTransport::prepare(Stream& s) {
    if (s.mode != Mode::Unset) return;
    // Set before the checks so that each early return below leaves the stream usable in blocking
    // mode.
    s.mode = Mode::Blocking;
    if (!pollable(s.fd)) return;
    // Read before Asio gets the descriptor, because its asynchronous operations may switch it to
    // non-blocking.
    s.saved_flags = ::fcntl(s.fd, F_GETFL);
    boost::system::error_code ec;
    s.sd.emplace(ex_);
    s.sd->assign(s.fd, ec);
    if (ec) {
        s.sd.reset();
        return;
    }
    s.mode = Mode::Async;
}

// Does nothing for a stream without an Asio descriptor, so the destructor can call it after a
// fallback. The mode is left alone: a caller that goes on using the stream must set it to
// Blocking, since Async would dereference the emptied sd.
void StdioTransport::release(Stream& s) {
    if (!s.sd) return;
    // The descriptors belong to the process, not to us: never close them, and
    // give back the blocking mode that other users of the stream expect.
    s.sd->release();
    s.sd.reset();
    if (s.saved_flags != -1) ::fcntl(s.fd, F_SETFL, s.saved_flags);
}

// Overwrites buf_ from its start and returns the number of bytes read, 0 at end of input. It must
// only be called once read_line has consumed everything up to len_.
asio::awaitable<Result<std::size_t>> StdioTransport::fill_buffer() {
    prepare(in_);
    if (in_.mode == Mode::Async) {
        auto [ec, n] = co_await in_.sd->async_read_some(asio::buffer(buf_), use_tuple);
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec == asio::error::operation_not_supported) {
            // The descriptor could not be watched after all: read it plainly.
            release(in_);
            in_.mode = Mode::Blocking;
        } else if (ec) {
            co_return io_error(ec);
        } else {
            co_return n;
        }
    }
    for (;;) {
        ssize_t n = ::read(in_.fd, buf_.data(), buf_.size());
        if (n >= 0) co_return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        co_return SkivError::io_errno(errno);
    }
}

// Collects one line across as many refills as it needs, leaving bytes after the line feed in buf_
// for the next call. With "ab\ncd" buffered, take is 3 and content 2; pos_ moves past the line
// feed and "cd" waits.
asio::awaitable<Result<std::optional<StdioTransport::Line>>> StdioTransport::read_line() {
    Line line;
    for (;;) {
        if (pos_ < len_) {
            const char* start = buf_.data() + pos_;
            const std::size_t avail = len_ - pos_;
            const void* nl = std::memchr(start, '\n', avail);
            const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
            const std::size_t content = nl ? take - 1 : take;
            // The subtraction cannot wrap, because text collected so far never exceeds the limit.
            // A line of exactly kMaxLineBytes before its line feed is still accepted.
            if (!line.too_long && content > kMaxLineBytes - line.text.size()) {
                // Give the memory back now; the rest of the line is skipped as it comes.
                line.too_long = true;
                std::string().swap(line.text);
            }
            if (!line.too_long) line.text.append(start, take);
            pos_ += take;
            if (nl) co_return std::optional<Line>(std::move(line));
        }
        auto n = co_await fill_buffer();
        if (!n) {
            ++hard_read_failures_;
            co_return std::move(n).error();
        }
        pos_ = 0;
        len_ = *n;
        if (len_ == 0) break;  // end of input
    }
    // A last line without a line feed still counts as a line. An overlong one has empty text by
    // now, so its flag is checked too, or it would pass for end of input.
    if (line.text.empty() && !line.too_long) co_return std::optional<Line>{};
    co_return std::optional<Line>(std::move(line));
}

asio::awaitable<Result<std::optional<StdioTransport::Message>>> StdioTransport::read_message() {
    for (;;) {
        SKIV_CO_TRY(auto line, co_await read_line());
        // Reset as soon as a read succeeds, so lines with bad UTF-8 or bad JSON do not count
        // towards input_broken().
        hard_read_failures_ = 0;
        if (!line) co_return std::optional<Message>{};
        if (line->too_long) {
            JsonRpcError error = JsonRpcError::invalid_request("Request line too long (limit " +
                                                               std::to_string(kMaxLineBytes) + " bytes)");
            // The line was dropped unparsed, so its id is unknown and the reply carries null.
            co_return std::optional<Message>(JsonRpcResponse::failure(Json(nullptr), std::move(error)));
        }
        if (!text::is_valid_utf8(line->text))
            co_return SkivError::io("stream did not contain valid UTF-8");
        std::string_view trimmed = text::trim(line->text);
        if (trimmed.empty()) continue;
        SKIV_CO_TRY(auto request, JsonRpcRequest::parse(trimmed));
        co_return std::optional<Message>(std::move(request));
    }
}

asio::awaitable<Result<void>> StdioTransport::write_all(std::string_view bytes) {
    prepare(out_);
    if (out_.mode == Mode::Async) {
        auto [ec, n] = co_await asio::async_write(*out_.sd, asio::buffer(bytes.data(), bytes.size()), use_tuple);
        if (ec == asio::error::operation_not_supported) {
            release(out_);
            out_.mode = Mode::Blocking;
            // The first n bytes have already gone out; only the rest may be written by the
            // blocking call.
            bytes.remove_prefix(n);
        } else if (ec) {
            co_return io_error(ec);
        } else {
            co_return ok();
        }
    }
    co_return file_io::write_all(out_.fd, bytes);
}

void StdioTransport::widen_pipe() {
    if (widened_) return;
    // Set before trying, so a refusal is not retried for each large reply. A pipe that is already
    // larger is left as it is.
    widened_ = true;
    struct stat st {};
    if (::fstat(out_.fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    // Best effort: the kernel may refuse (a lower limit, a user's quota), and
    // the pipe then works as it was.
    if (::fcntl(out_.fd, F_GETPIPE_SZ) < static_cast<int>(kPipeBytes))
        ::fcntl(out_.fd, F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
}

// Keeps the output in order: whatever is pending in chunk goes out before anything written
// directly. With 262140 of 262144 bytes used, adding 10 first writes the 262140, then starts the
// chunk again with the 10.
asio::awaitable<Result<void>> StdioTransport::gather(std::string& chunk, std::size_t& used, std::string_view bytes) {
    if (bytes.size() > chunk.size() - used) {
        if (used > 0) SKIV_CO_TRY_VOID(co_await write_all(std::string_view(chunk).substr(0, used)));
        used = 0;
        if (bytes.size() > chunk.size()) co_return co_await write_all(bytes);
    }
    std::memcpy(chunk.data() + used, bytes.data(), bytes.size());
    used += bytes.size();
    co_return ok();
}

asio::awaitable<Result<void>> StdioTransport::write_message(const JsonRpcResponse& response) {
    SKIV_CO_TRY(std::vector<JsonRpcResponse::Part> parts, response.serialize_parts());
    if (parts.size() == 1) {
        // The whole line in one write.
        parts.front().text.push_back('\n');
        co_return co_await write_all(parts.front().text);
    }
    // A large reply: its strings are escaped a chunk at a time and each chunk
    // written while the reader takes the one before, so the reply is never
    // copied whole once more. Through a pipe of the default 64 KiB every
    // chunk would wait on the reader many times over.
    widen_pipe();
    std::string chunk(kWriteChunkBytes, '\0');
    std::size_t used = 0;
    for (const JsonRpcResponse::Part& part : parts) {
        SKIV_CO_TRY_VOID(co_await gather(chunk, used, part.text));
        if (!part.string) continue;
        SKIV_CO_TRY_VOID(co_await gather(chunk, used, "\""));
        const std::string& s = *part.string;
        // escape_part advances at and returns the index where it stopped. Stopping short of the
        // end means the chunk is full, so it is written and filling resumes from its start; a 600
        // KiB string without escapes takes about two such writes, and the rest stays in the chunk.
        // An empty string leaves the loop at once.
        for (std::size_t from = 0;;) {
            char* at = chunk.data() + used;
            from = json::escape_part(s, from, at, chunk.data() + chunk.size());
            used = static_cast<std::size_t>(at - chunk.data());
            if (from == s.size()) break;
            SKIV_CO_TRY_VOID(co_await write_all(std::string_view(chunk).substr(0, used)));
            used = 0;
        }
        SKIV_CO_TRY_VOID(co_await gather(chunk, used, "\""));
    }
    SKIV_CO_TRY_VOID(co_await gather(chunk, used, "\n"));
    co_return co_await write_all(std::string_view(chunk).substr(0, used));
}

}  // namespace skiv::mcp
