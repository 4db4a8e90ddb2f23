#pragma once
// Reads a value from JSON text, checking first that the text is valid JSON.

#include <string>

#include <gtest/gtest.h>

#include "util/json_pull.hpp"
#include "util/json_read.hpp"

namespace skiv {

template <class F>
auto read_text(const std::string& text, F&& read) {
    EXPECT_TRUE(json::parse(text).ok()) << text;
    return json::read_document(text, read);
}

}  // namespace skiv
