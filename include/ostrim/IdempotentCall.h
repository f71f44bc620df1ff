// Marks one request as safe to run twice, for the calls of this thread,
// without changing what travels: a generated proxy of a method declared
// `@idempotent` makes one around its Invoke, and a hand-written proxy may do
// the same.
//
//     {
//         ostrim::CIdempotentCall mark(request);
//         response = invoker->Invoke(request);  // a pool may send it again
//     }
//
// An invoker that can send a request to several servers (CServerPool) asks
// IsMarked before it sends a call again after its request was written: such
// a call may then go to another server once per server that failed it,
// within its deadline. Every other invoker ignores the mark.
//
// The mark names the request tree, not the thread's calls as a whole: a
// call made while the marked one runs (say, in process, by the server's code
// on the same thread) carries another tree and is not marked. A mark
// belongs to the thread that made it and must be destroyed there, innermost
// first, as local variables are. It holds no reference: the request must
// outlive it.
#ifndef OSTRIM_IDEMPOTENTCALL_H
#define OSTRIM_IDEMPOTENTCALL_H

#include "ostrim/IData.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API CIdempotentCall {
public:
    explicit CIdempotentCall(const DataPtr& request) noexcept;
    // Bound to this thread and to its place among the marks around it.
    CIdempotentCall(const CIdempotentCall&) = delete;
    CIdempotentCall& operator=(const CIdempotentCall&) = delete;
    ~CIdempotentCall();

    // True when a mark of this thread names `request`.
    static bool IsMarked(const DataPtr& request) noexcept;

private:
    const IData* request_;
    const CIdempotentCall* outer_;
};

}  // namespace ostrim

#endif
