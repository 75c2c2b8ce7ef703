// SHA-256 of a byte stream fed piece by piece, as lower-case hex.
//
//   encrypt::Sha256 sum;
//   sum.Update(piece);  // any number of times
//   std::string hex = sum.HexDigest();
//
// Thread-safety: an instance belongs to one thread at a time.
#ifndef TARSK_ENCRYPT_SHA256_H_
#define TARSK_ENCRYPT_SHA256_H_

#include <string>
#include <string_view>

// The cipher library's digest context, kept out of this header.
struct evp_md_ctx_st;

namespace tarsk::encrypt {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view piece);
  // The digest of everything fed so far: 64 lower-case hex characters. Ends
  // the stream; feed a new instance for another.
  std::string HexDigest();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace tarsk::encrypt

#endif  // TARSK_ENCRYPT_SHA256_H_
