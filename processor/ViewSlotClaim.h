#pragma once

namespace quillane
{
// One processor's place in the process-wide View table, claimed for the life of
// the processor and released when it goes.
class ViewSlotClaim
{
public:
    ViewSlotClaim() noexcept;
    ~ViewSlotClaim();

    ViewSlotClaim(const ViewSlotClaim&) = delete;
    ViewSlotClaim& operator=(const ViewSlotClaim&) = delete;

    // Place 0..63, or -1 when every place was taken.
    int index() const noexcept { return slotIndex; }

private:
    int slotIndex = -1;
};
} // namespace quillane
