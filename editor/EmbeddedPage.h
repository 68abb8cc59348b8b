#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillane
{
// One page file compiled into the module: its resource name ("app_js"), its
// file name ("app.js") and its bytes, stored as they are.
struct EmbeddedResource
{
    const char* resourceName;
    const char* fileName;
    const unsigned char* bytes;
    std::size_t size;
};

// The generated table, in the order of the files in the page folder.
std::span<const EmbeddedResource> embeddedResources() noexcept;

// Exact, case-sensitive look-ups by resource name: null / 0 when not in the table.
const unsigned char* findEmbeddedResource(std::string_view resourceName, std::size_t& size) noexcept;
const char* findEmbeddedResourceFilename(std::string_view resourceName) noexcept;

// MIME type by the file name's extension (the text after the last '.',
// lower-cased; the whole name when there is no '.').
std::string mimeTypeForFile(std::string_view fileName);

struct PageResource
{
    std::vector<std::byte> data;
    std::string mimeType;
};

// The editor's resource provider: "/" and "" give "index.html"; otherwise the
// last path segment names the file, compared exactly with the table's file
// names. Nothing for a name not in the table.
std::optional<PageResource> provideResource(std::string_view path);
} // namespace quillane
