#include "ostrim/IdempotentCall.h"

namespace ostrim {

namespace {

// The innermost mark of this thread; defined here, in the library, so that
// every module of a program sees the same one.
thread_local const CIdempotentCall* innermost = nullptr;

}  // namespace

CIdempotentCall::CIdempotentCall(const DataPtr& request) noexcept
    : request_(request.get()), outer_(innermost) {
    innermost = this;
}

CIdempotentCall::~CIdempotentCall() { innermost = outer_; }

bool CIdempotentCall::IsMarked(const DataPtr& request) noexcept {
    if (!request) return false;
    for (const CIdempotentCall* mark = innermost; mark; mark = mark->outer_) {
        if (mark->request_ == request.get()) return true;
    }
    return false;
}

}  // namespace ostrim
