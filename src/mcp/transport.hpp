#pragma once
// Line-framed JSON-RPC over standard input and output.
//
// Pipes, sockets and terminals are driven asynchronously through the event
// loop. Regular files and devices such as /dev/null cannot be watched by
// epoll, so for them the transport reads and writes with plain blocking calls
// (they never wait long), which keeps `skiv --mcp < requests.txt` working.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "error/result.hpp"
#include "mcp/protocol.hpp"

namespace skiv::mcp {

namespace asio = boost::asio;

class StdioTransport {
public:
    static constexpr std::size_t kReadBufferSize = 65536;
    // Longest request line read, its line feed not counted. A longer line is
    // dropped as it arrives, so it never costs more memory than this.
    static constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
    // Hard read failures in a row (nothing read in between) after which the
    // input counts as gone, so a dead standard input cannot keep the loop busy.
    static constexpr int kMaxHardReadFailures = 3;
    // A reply with a large string goes out in writes of about this size.
    static constexpr std::size_t kWriteChunkBytes = 256 * 1024;
    // What a pipe on standard output is widened to before such a reply.
    static constexpr std::size_t kPipeBytes = 1024 * 1024;

    // Touches neither stream until the first read or write.
    explicit StdioTransport(asio::any_io_executor ex, int in_fd = 0, int out_fd = 1);
    ~StdioTransport();
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;

    // A request, or the response owed for a line that could not be taken:
    // a line longer than kMaxLineBytes is answered with an Invalid Request
    // error and a null id.
    using Message = std::variant<JsonRpcRequest, JsonRpcResponse>;

    // The next message; nullopt at end of input. Blank lines are skipped.
    // A read failure (a line that is not UTF-8 included; its bytes are
    // consumed) is SkivError::io, an unreadable message SkivError::json.
    asio::awaitable<Result<std::optional<Message>>> read_message();

    // One response as a compact line. Failures are SkivError::io or ::json.
    asio::awaitable<Result<void>> write_message(const JsonRpcResponse& response);

    // True once reading has failed at the operating-system level
    // kMaxHardReadFailures times in a row.
    bool input_broken() const { return hard_read_failures_ >= kMaxHardReadFailures; }

private:
    enum class Mode { Unset, Async, Blocking };

    struct Stream {
        int fd;
        Mode mode = Mode::Unset;
        int saved_flags = -1;  // file status flags to restore if we touched them
        std::optional<asio::posix::stream_descriptor> sd;
    };

    void prepare(Stream& s);
    void release(Stream& s);

    struct Line {
        std::string text;
        bool too_long = false;  // text dropped: past kMaxLineBytes
    };
    asio::awaitable<Result<std::optional<Line>>> read_line();
    asio::awaitable<Result<std::size_t>> fill_buffer();
    asio::awaitable<Result<void>> write_all(std::string_view bytes);
    // Appends `bytes` to the first `used` bytes of `chunk`, writing those out
    // first when they would not fit (and `bytes` directly when larger).
    asio::awaitable<Result<void>> gather(std::string& chunk, std::size_t& used, std::string_view bytes);
    void widen_pipe();

    asio::any_io_executor ex_;
    Stream in_;
    Stream out_;
    std::array<char, kReadBufferSize> buf_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    int hard_read_failures_ = 0;
    bool widened_ = false;
};

}  // namespace skiv::mcp
