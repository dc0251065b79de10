// Const access is const all the way down: what a const message hands out cannot change it,
// and a mutable message hands out mutable parts. Checked by the compiler.
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "velotrix/runtime/qelBase_Queues.h"
#include "velotrix/stun/qelSTUN_Classes.h"

namespace qel {
namespace {

template <typename T>
using Mut = std::add_lvalue_reference_t<T>;
template <typename T>
using Con = std::add_lvalue_reference_t<const T>;

using ConstMessage = decltype(std::declval<Con<TqelSTUN_Message>>());
using ConstList = decltype(std::declval<Con<TqelSTUN_Message>>().Attributes());
using MutableList = decltype(std::declval<Mut<TqelSTUN_Message>>().Attributes());

static_assert(std::is_same_v<ConstList, const TqelSTUN_AttributeList&>);
static_assert(std::is_same_v<MutableList, TqelSTUN_AttributeList&>);
static_assert(std::is_same_v<decltype(std::declval<ConstMessage>().Header()), const TqelSTUN_Header&>);

// Every way into a const list's attributes gives const attributes.
static_assert(std::is_same_v<decltype(std::declval<ConstList>().Items(0)), const TqelSTUN_Attribute&>);
static_assert(std::is_same_v<decltype(std::declval<ConstList>().GetAttribute(stmaSoftware)), const TqelSTUN_Attribute*>);
static_assert(std::is_same_v<decltype(std::declval<ConstList>().Get<TqelSTUN_Attribute_SOFTWARE>()),
                             const TqelSTUN_Attribute_SOFTWARE*>);
static_assert(std::is_same_v<decltype(*std::declval<ConstList>().begin()), const TqelSTUN_Attribute*>);
static_assert(std::is_same_v<decltype(*std::declval<ConstList>().end()), const TqelSTUN_Attribute*>);

// A mutable list hands out mutable attributes.
static_assert(std::is_same_v<decltype(std::declval<MutableList>().Items(0)), TqelSTUN_Attribute&>);
static_assert(std::is_same_v<decltype(std::declval<MutableList>().GetAttribute(stmaSoftware)), TqelSTUN_Attribute*>);
static_assert(std::is_same_v<decltype(std::declval<MutableList>().Get<TqelSTUN_Attribute_SOFTWARE>()),
                             TqelSTUN_Attribute_SOFTWARE*>);
static_assert(std::is_same_v<decltype(*std::declval<MutableList>().begin()), TqelSTUN_Attribute*>);

// A const message can be written (writing changes nothing) but not read into or added to.
template <typename M>
concept Writable = requires(M m) { m.Write(); };
template <typename M>
concept Readable = requires(M m, ByteSpan b) { m.Read(b); };
template <typename L>
concept Appendable = requires(L l) { l.template Add<TqelSTUN_Attribute_SOFTWARE>(); };
static_assert(Writable<const TqelSTUN_Message&>);
static_assert(!Readable<const TqelSTUN_Message&>);
static_assert(!Appendable<const TqelSTUN_AttributeList&>);
static_assert(Appendable<TqelSTUN_AttributeList&>);

// The lists and queues hand out typed entries, never void*.
static_assert(std::is_same_v<decltype(std::declval<TqelQueueBase&>().LockList()), std::vector<TqelQueueItemBase*>&>);
static_assert(std::is_same_v<decltype(std::declval<TqelQueueBase&>().GetItem(0)), TqelQueueItemBase*>);

// Iterating a const message in the usual way compiles and sees every attribute.
TEST(StunConst, IteratingAConstMessage) {
  TqelSTUN_Message m;
  m.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware("a");
  m.Attributes().Add<TqelSTUN_Attribute_REALM>().SetRealm("b");
  const TqelSTUN_Message& c = m;
  std::vector<TqelStunMessageAttribute> kinds;
  for (const auto* a : c.Attributes()) kinds.push_back(a->AttributeType());
  EXPECT_EQ(kinds, (std::vector{stmaSoftware, stmaRealm}));
  EXPECT_EQ(c.Attributes().end() - c.Attributes().begin(), 2);
  EXPECT_EQ(&c.Attributes().Items(1), c.Attributes().GetAttribute(stmaRealm));
}

}  // namespace
}  // namespace qel
