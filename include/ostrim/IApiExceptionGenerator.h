// Client-side adapter, implemented by generated code: turns an
// "__exception_obj" node written by the server's IApiExceptionSerializer back
// into a thrown exception. The library never calls it; invokers only hand it
// out through GetExceptionGenerator. ThrowOnErrorEntries uses it.
#ifndef OSTRIM_IAPIEXCEPTIONGENERATOR_H
#define OSTRIM_IAPIEXCEPTIONGENERATOR_H

#include <memory>

#include "ostrim/IData.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API IApiExceptionGenerator {
public:
    // Must throw the exception that `exceptionObj` describes.
    virtual void Generate(const DataPtr& exceptionObj) const = 0;
    virtual ~IApiExceptionGenerator();
};

using GeneratorPtr = std::shared_ptr<IApiExceptionGenerator>;

// For generated client code: throws ApiInternalError with the "msg" of an
// "__api_internal_err" entry, or lets `generator` throw for an
// "__exception_obj" entry; returns when the response holds neither. A
// generator that returns without throwing gives ApiException("Unknown API
// exception").
OSTRIM_API void ThrowOnErrorEntries(IData& response, const IApiExceptionGenerator& generator);

}  // namespace ostrim

#endif
