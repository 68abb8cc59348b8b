#pragma once

#include "platform/VectorTarget.h"

#include <gtest/gtest.h>

namespace quillane::vectortest
{
// Runs body once on every vector target this processor has (each kernel
// dispatches to it), then returns to the target chosen at load.
template <class Body>
void forEveryVectorTarget(Body&& body)
{
    const VectorTarget chosen = activeVectorTarget();
    for (VectorTarget target : { VectorTarget::baseline, VectorTarget::avx2, VectorTarget::avx512 })
    {
        if (!vectorTargetAvailable(target))
            continue;
        setVectorTargetForTest(target);
        SCOPED_TRACE(vectorTargetName(target));
        body(target);
    }
    setVectorTargetForTest(chosen);
}
} // namespace quillane::vectortest
