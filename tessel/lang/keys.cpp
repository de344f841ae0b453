/*
 * Implements hashing, equality, ordering and text for two key types that pair a 64-bit project
 * code with a 32-bit field. Both go through the same helpers, so equal numbers give equal hashes
 * in either type, while Equals throws across types. One map should therefore hold one kind of key
 * only.
 */
#include "tessel/lang/keys.h"

#include <stdexcept>

namespace tessel::lang {
namespace {

// On unsigned 64 bits so that every step wraps; the second field is sign-extended first.
uint64_t ProjectKeyHash(int64_t pcode, int32_t second) {
  const uint64_t pc = static_cast<uint64_t>(pcode);
  const uint64_t s = static_cast<uint64_t>(static_cast<int64_t>(second));
  // For pcode 0 and second -1 the product wraps to -31, giving 961 - 31 = 930.
  return 961u + 31u * s + (pc ^ (pc >> 32));
}

template <typename T>
int Order(T a, T b) {
  // Compares instead of subtracting, since a difference of distant values could overflow.
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string ProjectKeyText(int64_t pcode, int32_t second) {
  return "[ " + std::to_string(pcode) + " , " + std::to_string(second) + " ]\n";
}

template <typename K>
const K& SameKind(const hmap::LinkedKey& other, const char* name) {
  // The pointer form of dynamic_cast yields null on a mismatch, so the exception can name the
  // expected type.
  const K* k = dynamic_cast<const K*>(&other);
  if (k == nullptr) throw std::invalid_argument(std::string(name) + ".Equals: key of another type");
  return *k;
}

}  // namespace

uint64_t PKIND::Hash() const {
  return ProjectKeyHash(PCode, OKind);
}

bool PKIND::Equals(const hmap::LinkedKey& other) const {
  // The same object is equal without the cast.
  if (&other == this) return true;
  const PKIND& o = SameKind<PKIND>(other, "PKIND");
  return PCode == o.PCode && OKind == o.OKind;
}

int PKIND::CompareTo(const PKIND& other) const {
  // The second field matters only when the project codes are equal.
  const int c = Order(PCode, other.PCode);
  return c != 0 ? c : Order(OKind, other.OKind);
}

std::string PKIND::ToString() const {
  return ProjectKeyText(PCode, OKind);
}

uint64_t POID::Hash() const {
  return ProjectKeyHash(PCode, Oid);
}

bool POID::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  const POID& o = SameKind<POID>(other, "POID");
  return PCode == o.PCode && Oid == o.Oid;
}

int POID::CompareTo(const POID& other) const {
  const int c = Order(PCode, other.PCode);
  return c != 0 ? c : Order(Oid, other.Oid);
}

std::string POID::ToString() const {
  return ProjectKeyText(PCode, Oid);
}

std::shared_ptr<PKIND> NewPKIND(int64_t pcode, int32_t okind) {
  return std::make_shared<PKIND>(pcode, okind);
}
std::shared_ptr<POID> NewPOID(int64_t pcode, int32_t oid) {
  return std::make_shared<POID>(pcode, oid);
}

}  // namespace tessel::lang
