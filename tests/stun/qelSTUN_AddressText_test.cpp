// A read attribute's address text when making it runs out of memory: this executable
// replaces the global allocation functions so that one allocation can be made to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "velotrix/stun/qelSTUN_Classes.h"

namespace {
thread_local bool tFailNextAllocation = false;
// Out of line, so the compiler does not pair the free with the operator new it sees.
[[gnu::noinline]] void Release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t size) {
  if (tFailNextAllocation) {
    tFailNextAllocation = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }

namespace qel {
namespace {

// The first Address() fails while making the IPv6 text (it needs the heap); the failure
// reaches the caller, and the next Address() makes the text instead of waiting for ever
// on a maker that gave up.
TEST(StunAddressText, FailedTextIsMadeAgainByTheNextReader) {
  const TqelTransactionId tx = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
  TqelSTUN_Attribute_XOR_MAPPED_ADDRESS written;
  written.SetTransactionId(tx);
  written.SetFamily(2);
  written.SetPort(5000);
  written.SetAddress("2001:db8:0:0:0:0:abcd:1");
  TqelBytes message(20, 0);
  const TqelBytes attribute = written.Write();
  message.insert(message.end(), attribute.begin(), attribute.end());

  TqelSTUN_Attribute_XOR_MAPPED_ADDRESS read;
  read.SetTransactionId(tx);
  std::size_t offset = 20;
  read.Read(message, offset);

  tFailNextAllocation = true;
  EXPECT_THROW(read.Address(), std::bad_alloc);
  tFailNextAllocation = false;
  EXPECT_EQ(read.Address(), "2001:db8:0:0:0:0:abcd:1");
}

}  // namespace
}  // namespace qel
