/*
 * Hands cancelling, polling, checking and the wake descriptor to one event member, so they act on
 * the same state.
 */
#include "ostrim/CancelToken.h"

namespace ostrim {

CCancelToken::CCancelToken() = default;

CCancelToken::~CCancelToken() = default;

void CCancelToken::Cancel() noexcept { event_.Set(); }

bool CCancelToken::IsCancelled() const noexcept { return event_.IsSet(); }

void CCancelToken::Check() const { event_.Check(); }

int CCancelToken::GetWakeFd() const noexcept { return event_.GetWakeFd(); }

}  // namespace ostrim
