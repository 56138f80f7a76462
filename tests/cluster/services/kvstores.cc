// The file server's procedures for key-value stores.

#include "fs/proto/fileserver.pb.h"
#include "fs/proto/kvstore.pb.h"
#include "tests/cluster/services/services.h"

namespace tovi::fs::test::server {
namespace {

// This is what Scan asks for. The limit it keeps is whatever the cluster's tuning makes of this
// number.
constexpr size_t kEntriesPerPage = 1000;

// Every key of one store has either a number or bytes.
using StoredKey = std::pair<uint64_t, shared::String>;

// Hangs on an inode as its contents. The pair orders by number first and then by bytes, and Scan
// depends on that order for its ranges and its cookie.
struct KvStore : shared::Object {
  shared::Map<StoredKey, shared::String> entries;
};

// Gives the inode a new, empty store, so a second call would drop its entries. A key type that is
// already set stays, and InvalidKey becomes VarKey.
void Furnish(Inode& inode) {
  if (inode.keyType == InvalidKey) inode.keyType = VarKey;
  inode.contents = std::make_unique<KvStore>();
}

// An inode that has no contents, or contents of another kind, gives EINVAL. The map can be changed
// although the inode is const, and SeedValue writes through it.
auto& EntriesOf(const Inode& inode) {
  auto* store = dynamic_cast<KvStore*>(inode.contents.get());
  if (!store) throw Refusal(EINVAL);
  return store->entries;
}

// The half that the type does not use is the same in all keys of a store, so the other half alone
// decides order and equality. UintKey 7 becomes {7, empty}, and VarKey "ab" becomes {0, "ab"}. A
// key of another type than the store's is refused, as the pair could not show the difference.
StoredKey ToStored(const Inode& store, const KvStoreKey& key) {
  if (key.type() != store.keyType) throw Refusal(EINVAL);
  if (key.type() == VarKey) return {0, shared::String(key.varkey())};
  return {key.type() == UintKey ? key.intkey() : key.longkey(), {}};
}

// Undoes ToStored. The pair does not record its type, so the store's key type decides which field
// is set.
void FromStored(const Inode& store, const StoredKey& stored, KvStoreKey* key) {
  key->set_type(store.keyType);
  if (store.keyType == UintKey) key->set_intkey(stored.first);
  if (store.keyType == LongKey) key->set_longkey(stored.first);
  if (store.keyType == VarKey) key->set_varkey(std::string(stored.second));
}

void Create(const Call& call, const CreateKvstoreRequest& request, CreateKvstoreResponse& reply) {
  Inode& dir = DirectoryToChange(call, request.parent(), request.name());
  Inode& store = AddEntry(call, dir, request.name(), FTKvstore, request.sattr());
  Furnish(store);
  *reply.mutable_child() = store.Fid();
}

// Does not check that the inode is a key-value store. Its callers leave that to EntriesOf.
const Inode& StoreToRead(const Call& call, const FidMsg& fid) {
  const Inode& store = call.InodeFor(fid, Access::Read);
  call.Permit(store, kMayRead);
  return store;
}

// A wrong kind of inode or key gives EINVAL, and a key that is not there gives ENOENT.
void LookUp(const Call& call, const KvstoreLookupRequest& request, KvstoreLookupResponse& reply) {
  const Inode& store = StoreToRead(call, request.fid());
  const auto& entries = EntriesOf(store);
  const auto found = entries.find(ToStored(store, request.key()));
  if (found == entries.end()) throw Refusal(ENOENT);
  reply.set_value(std::string(found->second));
}

// A key without a type leaves its end of the range open.
void Scan(const Call& call, const KvstoreScanRequest& request, KvstoreScanResponse& reply) {
  const Inode& store = StoreToRead(call, request.fid());
  const auto& entries = EntriesOf(store);
  // An open start becomes the default pair, which no stored key precedes, so lower_bound begins at
  // the first entry.
  const StoredKey start =
      request.startkey().has_type() ? ToStored(store, request.startkey()) : StoredKey();
  const bool hasEnd = request.endkey().has_type();
  const StoredKey end = hasEnd ? ToStored(store, request.endkey()) : StoredKey();
  const int limit = call.cluster.tuning.PageSize(kEntriesPerPage);

  reply.set_hasmore(false);
  for (auto next = entries.lower_bound(start); next != entries.end(); ++next) {
    const auto& [key, value] = *next;
    // The end is inclusive: with an end of 5, key 5 is sent and key 6 stops the scan.
    if (hasEnd && end < key) return;
    // Tested after the end and before adding, so the cookie is the first key in range that was not
    // sent. With a limit of 2 and keys 1, 2 and 3, the reply has 1 and 2, and the cookie is 3. Had
    // the end been 2, there would be no more.
    if (reply.kvmsg_size() == limit) {
      FromStored(store, key, reply.mutable_cookie());
      return reply.set_hasmore(true);
    }
    KvMsg* entry = reply.add_kvmsg();
    FromStored(store, key, entry->mutable_key());
    if (!request.keysonly()) entry->set_value(std::string(value));
  }
}

Registry::Answer SeedStore(Cluster& cluster, Record& arguments) {
  const int keyType = arguments.TakeIfThere<int>("key-type").value_or(VarKey);
  // Checked before SeedEntry, which destroys an entry that has the same name.
  if (!FSKeyType_IsValid(keyType)) throw Refusal(EINVAL);
  Inode& store = SeedEntry(cluster, arguments, FTKvstore);
  store.keyType = static_cast<FSKeyType>(keyType);
  Furnish(store);
  return FidAnswer(store);
}

// The text is the key itself in a VarKey store and is parsed as a number in others: "12" becomes
// {0, "12"} or {12, empty}. A key that is there already gets the new value.
Registry::Answer SeedValue(Cluster& cluster, Record& arguments) {
  const Inode& store = cluster.store.Resolve(arguments.Take("path"));
  const std::string text = arguments.Take("key");
  const StoredKey key = store.keyType == VarKey ? StoredKey(0, shared::String(text))
                                                : StoredKey(ParseNumber(text), shared::String());
  EntriesOf(store)[key] = shared::String(arguments.Take("value"));
  return {};
}

}  // namespace

void RegisterKvStores(Registry& registry) {
  registry.Serve(CreateKvstoreProc, Create);
  registry.Serve(KvstoreLookupProc, LookUp);
  registry.Serve(KvstoreScanProc, Scan);

  registry.Obey("make-kvstore", SeedStore);
  registry.Obey("put-kv", SeedValue);
}

}  // namespace tovi::fs::test::server
