/*
 * Serves the page's files from the table compiled into the module, scanning it in order so that
 * the first match wins. Page requests go through provideResource, which cuts the path down to a
 * file name, copies the bytes and takes the type from mimeTypeForFile. The two find functions
 * match by resource name instead and return the table's own pointers without copying.
 */
#include "editor/EmbeddedPage.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quillane
{
const unsigned char* findEmbeddedResource(std::string_view resourceName, std::size_t& size) noexcept
{
    for (const auto& entry : embeddedResources())
    {
        if (resourceName == entry.resourceName)
        {
            size = entry.size;
            return entry.bytes;
        }
    }
    size = 0;
    return nullptr;
}

const char* findEmbeddedResourceFilename(std::string_view resourceName) noexcept
{
    for (const auto& entry : embeddedResources())
        if (resourceName == entry.resourceName)
            return entry.fileName;
    return nullptr;
}

std::string mimeTypeForFile(std::string_view fileName)
{
    // "app.min.js" gives "js"; a name ending in a dot gives no extension and falls through to the
    // default type.
    const auto dot = fileName.rfind('.');
    std::string extension(dot == std::string_view::npos ? fileName : fileName.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    struct Row
    {
        const char* extension;
        const char* mimeType;
    };
    static constexpr Row rows[] = { { "html", "text/html" },    { "css", "text/css" },
                                    { "js", "text/javascript" }, { "woff2", "font/woff2" },
                                    { "svg", "image/svg+xml" },  { "png", "image/png" } };
    for (const auto& row : rows)
        if (extension == row.extension)
            return row.mimeType;
    return "application/octet-stream";
}

std::optional<PageResource> provideResource(std::string_view path)
{
    std::string_view wanted = "index.html";
    if (! (path.empty() || path == "/"))
    {
        // Folders are dropped, so "/a/app.js" and "/b/app.js" name the same file.
        const auto slash = path.rfind('/');
        wanted = slash == std::string_view::npos ? path : path.substr(slash + 1);
    }

    for (const auto& entry : embeddedResources())
    {
        if (wanted != entry.fileName)
            continue;
        PageResource resource;
        resource.data.resize(entry.size);
        // An empty vector may have a null data pointer, which memcpy must not get even for zero
        // bytes.
        if (entry.size > 0)
            std::memcpy(resource.data.data(), entry.bytes, entry.size);
        resource.mimeType = mimeTypeForFile(wanted);
        return resource;
    }
    return std::nullopt;
}
} // namespace quillane
