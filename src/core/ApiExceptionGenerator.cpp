/*
 * Turns error entries in a response into C++ exceptions, checking the internal one first.
 */
#include "ostrim/IApiExceptionGenerator.h"

#include "ostrim/ApiException.h"

namespace ostrim {

IApiExceptionGenerator::~IApiExceptionGenerator() = default;

void ThrowOnErrorEntries(IData& response, const IApiExceptionGenerator& generator) {
    if (response.HasSubObj("__api_internal_err")) {
        DataPtr entry = response.GetSingleSubObj("__api_internal_err");
        throw ApiInternalError(entry->GetAttr("msg"));
    }
    if (response.HasSubObj("__exception_obj")) {
        generator.Generate(response.GetSingleSubObj("__exception_obj"));
        // Reached only when the generator returned without throwing, so an error entry never
        // passes as success.
        throw ApiException("Unknown API exception");
    }
}

}  // namespace ostrim
