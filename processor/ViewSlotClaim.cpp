/*
 * Ties a View table place to this object's lifetime; the destructor passes back even -1.
 */
#include "processor/ViewSlotClaim.h"

#include "link/ViewTable.h"

namespace quillane
{
ViewSlotClaim::ViewSlotClaim() noexcept : slotIndex(claimViewSlot(viewTable())) {}

ViewSlotClaim::~ViewSlotClaim()
{
    releaseViewSlot(viewTable(), slotIndex);
}
} // namespace quillane
