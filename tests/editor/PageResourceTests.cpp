/*
 * Checks the page files built into the binary and how they are handed out. A table of entries ties
 * a resource name to a file name and its bytes; two lookups go by resource name, while the
 * provider takes a request path and goes by the file name in its last segment. Some of the served
 * files are also compared with the installed packages they come from, and the choice of MIME type
 * is tested on its own.
 */
#include "editor/EmbeddedPage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quillane
{
namespace
{
// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string, so the comparison with a served file then fails instead of passing unnoticed.
std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Copies the bytes, so the result stays valid after the temporary resource it was read from is
// gone.
std::string asText(const PageResource& resource)
{
    return { reinterpret_cast<const char*>(resource.data.data()), resource.data.size() };
}

// The macro has to expand to a string with the folder's path; the tests append paths that begin
// with a slash.
const std::string nodeModules = QUILLANE_NODE_MODULES;
} // namespace

TEST(PageResources, TableHoldsTheThirteenFilesInFolderOrder)
{
    // Resource name, then file name. Hyphens vanish and dots become underscores, as in
    // Barlow-400.woff2 and Barlow400_woff2. The position counts too, since the table is compared
    // index by index.
    const char* expected[][2] = {
        { "app_js", "app.js" },
        { "Barlow400_woff2", "Barlow-400.woff2" },
        { "Barlow500_woff2", "Barlow-500.woff2" },
        { "Barlow600_woff2", "Barlow-600.woff2" },
        { "BarlowSemiCondensed400_woff2", "BarlowSemiCondensed-400.woff2" },
        { "BarlowSemiCondensed500_woff2", "BarlowSemiCondensed-500.woff2" },
        { "BarlowSemiCondensed600_woff2", "BarlowSemiCondensed-600.woff2" },
        { "fonts_css", "fonts.css" },
        { "index_html", "index.html" },
        { "check_native_interop_js", "check_native_interop.js" },
        { "index_js", "index.js" },
        { "mock_js", "mock.js" },
        { "style_css", "style.css" },
    };
    const auto table = embeddedResources();
    // The loop indexes the expected list by the table's size, so a longer table has to stop the
    // test here.
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i)
    {
        EXPECT_STREQ(table[i].resourceName, expected[i][0]);
        EXPECT_STREQ(table[i].fileName, expected[i][1]);
        EXPECT_GT(table[i].size, 0u) << table[i].fileName;
        std::size_t size = 0;
        // Equal pointers show that the lookup hands out the table's own bytes and makes no copy.
        EXPECT_EQ(findEmbeddedResource(expected[i][0], size), table[i].bytes);
        EXPECT_EQ(size, table[i].size);
        EXPECT_STREQ(findEmbeddedResourceFilename(expected[i][0]), expected[i][1]);
    }
    // Starts at 1 so that the 0 below proves a failed lookup writes the size. The name differs
    // from app_js only in case.
    std::size_t size = 1;
    EXPECT_EQ(findEmbeddedResource("App_js", size), nullptr);
    EXPECT_EQ(size, 0u);
    // The lookup takes resource names only; a file name finds nothing.
    EXPECT_EQ(findEmbeddedResourceFilename("app.js"), nullptr);
}

TEST(PageResources, ProviderServesByLastSegmentExactly)
{
    struct Case
    {
        const char* path;
        const char* file; // null: no resource
        const char* mime;
    };
    // Folders before the last slash are ignored, and case matters. Only "/" and the empty path
    // stand for index.html: "/juce/" and "/index.html/" also end in an empty segment but get no
    // resource.
    const Case cases[] = {
        { "/", "index.html", "text/html" },
        { "", "index.html", "text/html" },
        { "/juce/index.js", "index.js", "text/javascript" },
        { "/index.js", "index.js", "text/javascript" },
        { "/assets/fonts/BarlowSemiCondensed-600.woff2", "BarlowSemiCondensed-600.woff2", "font/woff2" },
        { "style.css", "style.css", "text/css" },
        { "/Index.html", nullptr, nullptr },
        { "/style.CSS", nullptr, nullptr },
        { "/index.html/", nullptr, nullptr },
        { "/missing.png", nullptr, nullptr },
        { "/juce/", nullptr, nullptr },
    };
    for (const auto& c : cases)
    {
        const auto resource = provideResource(c.path);
        if (c.file == nullptr)
        {
            EXPECT_FALSE(resource.has_value()) << c.path;
            continue;
        }
        ASSERT_TRUE(resource.has_value()) << c.path;
        EXPECT_EQ(resource->mimeType, c.mime) << c.path;
        // Finds the table entry with the same file name, by content and not by pointer, to compare
        // its size with the data served.
        for (const auto& entry : embeddedResources())
            if (std::string_view(entry.fileName) == c.file)
                EXPECT_EQ(resource->data.size(), entry.size) << c.path;
    }
}

TEST(PageResources, FrameworkScriptsAndFontsAreTheInstalledFilesByteForByte)
{
    EXPECT_EQ(asText(*provideResource("/juce/index.js")),
              fileBytes(nodeModules + "/juce-framework-frontend-mirror/index.js"));
    EXPECT_EQ(asText(*provideResource("/juce/check_native_interop.js")),
              fileBytes(nodeModules + "/juce-framework-frontend-mirror/check_native_interop.js"));
    EXPECT_EQ(asText(*provideResource("/assets/fonts/BarlowSemiCondensed-600.woff2")),
              fileBytes(nodeModules + "/@fontsource/barlow-semi-condensed/files/barlow-semi-condensed-latin-600-normal.woff2"));
    // Only the signature at the start of a WOFF2 file is checked for this font.
    EXPECT_EQ(asText(*provideResource("/assets/fonts/Barlow-400.woff2")).substr(0, 4), "wOF2");
}

TEST(PageResources, MimeTypesByLowerCasedExtension)
{
    // The extension is what follows the last dot, so g.tar.gz counts as gz. A name without a dot
    // is taken whole, which is why "html" gets a type and "noextension" the fallback.
    const std::pair<const char*, const char*> cases[] = {
        { "a.html", "text/html" },     { "a.HTML", "text/html" },   { "b.css", "text/css" },
        { "c.js", "text/javascript" }, { "d.woff2", "font/woff2" }, { "e.svg", "image/svg+xml" },
        { "f.png", "image/png" },      { "g.tar.gz", "application/octet-stream" },
        { "html", "text/html" },       { "noextension", "application/octet-stream" },
    };
    for (const auto& [name, mime] : cases)
        EXPECT_EQ(mimeTypeForFile(name), mime) << name;
}
} // namespace quillane
