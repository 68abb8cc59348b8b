// A stand-in for one copy of the plug-in module: built twice under two file
// names, each with its own copy of the link library and its own static storage.
#include "link/LinkTable.h"
#include "link/ViewTable.h"

#define LINK_PROBE_EXPORT extern "C" __attribute__((visibility("default")))

LINK_PROBE_EXPORT void* linkProbeViewTable()
{
    return &quillane::viewTable();
}

LINK_PROBE_EXPORT void* linkProbeLinkTable()
{
    return &quillane::linkTable();
}

LINK_PROBE_EXPORT int linkProbeClaimViewSlot()
{
    return quillane::claimViewSlot(quillane::viewTable());
}
