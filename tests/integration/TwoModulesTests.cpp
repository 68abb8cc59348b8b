#include "BundleFixture.h"

#include "link/ViewTable.h"

namespace quillane::test
{
namespace
{
// A copy of the built bundle under another name, so the host loads a second,
// separate copy of the module into the same process.
juce::File copyBundleAs(const juce::File& folder, const juce::String& name)
{
    const juce::File source(builtBundlePath());
    const auto bundle = folder.getChildFile(name + ".vst3");
    const auto binaryFolder = bundle.getChildFile("Contents").getChildFile("x86_64-linux");
    EXPECT_TRUE(binaryFolder.createDirectory().wasOk());
    const auto binary = source.getChildFile("Contents/x86_64-linux/Quillane.so");
    EXPECT_TRUE(binary.copyFileTo(binaryFolder.getChildFile(name + ".so")));
    return bundle;
}
} // namespace

TEST_F(BundleTest, TwoCopiesOfTheModuleShareOneViewTable)
{
    const juce::TemporaryFile folder;
    ASSERT_TRUE(folder.getFile().createDirectory().wasOk());
    const auto first = copyBundleAs(folder.getFile(), "QuillaneA");
    const auto second = copyBundleAs(folder.getFile(), "QuillaneB");

    auto a = loadBundle(first.getFullPathName());
    auto b = loadBundle(second.getFullPathName());
    ASSERT_TRUE(a->isLoaded() && b->isLoaded());

    // The test process finds the same table the two modules share.
    auto& table = viewTable();
    std::vector<std::pair<int, int32_t>> claimed;
    for (int place = 0; place < viewSlotCount; ++place)
        if (word(table.slots[place].inUse).load() != 0)
            claimed.emplace_back(place, word(table.slots[place].slotId).load());

    // Scanning a bundle creates and destroys a probe instance, which takes an id
    // of its own; the ids of the two live instances still grow with each claim.
    ASSERT_EQ(claimed.size(), 2u);
    EXPECT_EQ(claimed[0].first, 0);
    EXPECT_EQ(claimed[1].first, 1);
    EXPECT_GT(claimed[1].second, claimed[0].second);
    EXPECT_GT(claimed[0].second, 0);
    EXPECT_EQ(word(table.idCounter).load(), claimed[1].second);

    b->close();
    EXPECT_EQ(word(table.slots[1].inUse).load(), 0);
    a->close();
    EXPECT_EQ(word(table.slots[0].inUse).load(), 0);
    folder.getFile().deleteRecursively();
}
} // namespace quillane::test
