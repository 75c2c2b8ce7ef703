// The check of a client's certificate chain at the TLS handshake: the
// certificates come from whoever connects (gRPC hands them on as PEM text),
// so any text in either argument must end in a verdict, never a crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "guard/client_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string leaf = in.ConsumeRandomLengthString(8192);
  const std::string chain = in.ConsumeRemainingBytesAsString();
  (void)tarsk::guard::CheckClientChain(leaf, chain);
  return 0;
}
