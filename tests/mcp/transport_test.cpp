// The transport's lines: a reply with large strings goes out in parts, and
// what arrives is still the response's one serialised line.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "mcp/protocol.hpp"
#include "mcp/transport.hpp"
#include "support/temp_dir.hpp"

namespace skiv::mcp {
namespace {

// Replies around and far above the size at which strings are left to be
// escaped as they are written, and above the transport's write chunk.
std::vector<JsonRpcResponse> large_replies() {
    std::string escapes;
    while (escapes.size() < 700000) escapes += "{\n  \"k\": \"a\\\"b\\\\c\",\n\t\x01 é😀 \xE2\x80\xA8 </script>\n";
    std::string plain(StdioTransport::kWriteChunkBytes * 3 + 5, 'x');
    ToolResult many;
    many.content.push_back(ToolContent{"text", escapes});
    many.content.push_back(ToolContent{"text", "small \"one\""});
    many.content.push_back(ToolContent{"text", plain});
    many.content.push_back(ToolContent{"text", std::string(64 * 1024, '"')});
    many.content.push_back(ToolContent{"text", std::string(64 * 1024 + 1, '\n')});
    std::vector<JsonRpcResponse> out;
    out.push_back(JsonRpcResponse::success(Json(7), std::move(many).to_value()));
    out.push_back(JsonRpcResponse::success(Json("id"), ToolResult::text("short").to_value()));
    // Not valid UTF-8: written whole, with its bad bytes replaced.
    out.push_back(JsonRpcResponse::success(Json(8), Json(std::string(100000, 'y') + "\xff\"")));
    out.push_back(JsonRpcResponse::success(Json(9), ToolResult::text(std::string(StdioTransport::kWriteChunkBytes, '\\')).to_value()));
    return out;
}

std::string expected_lines(const std::vector<JsonRpcResponse>& replies) {
    std::string all;
    for (const auto& r : replies) {
        auto line = r.serialize();
        EXPECT_TRUE(line.ok());
        all += *line + "\n";
    }
    return all;
}

asio::awaitable<Result<void>> write_each(StdioTransport& t, const std::vector<JsonRpcResponse>& replies) {
    for (const auto& r : replies) SKIV_CO_TRY_VOID(co_await t.write_message(r));
    co_return ok();
}

// Writes the replies to `fd` through a transport on an event loop of its own.
Result<void> write_replies(int fd, const std::vector<JsonRpcResponse>& replies) {
    boost::asio::io_context io;
    StdioTransport t(io.get_executor(), -1, fd);
    Result<void> out = SkivError::other("not run");
    boost::asio::co_spawn(io, write_each(t, replies), [&](std::exception_ptr e, Result<void> r) {
        if (!e) out = std::move(r);
    });
    io.run();
    return out;
}

std::string read_to_end(int fd) {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
}

TEST(Transport, LargeRepliesArriveAsTheirSerialisedLines) {
    const auto replies = large_replies();
    const std::string want = expected_lines(replies);

    // A pipe, driven through the event loop while a reader drains it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string piped;
    std::thread reader([&] { piped = read_to_end(fds[0]); });
    auto written = write_replies(fds[1], replies);
    EXPECT_TRUE(written.ok()) << written.error().text();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(piped == want) << "through a pipe: " << piped.size() << " bytes, want " << want.size();

    // A regular file, written with plain blocking calls.
    test::TempDir dir{"skiv-transport"};
    const std::string path = (dir.path() / "out").string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    written = write_replies(fd, replies);
    EXPECT_TRUE(written.ok()) << written.error().text();
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    const std::string filed = read_to_end(fd);
    ::close(fd);
    EXPECT_TRUE(filed == want) << "to a file: " << filed.size() << " bytes, want " << want.size();
}

}  // namespace
}  // namespace skiv::mcp
