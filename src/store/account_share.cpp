#include "records/mail.hpp"
#include "store/accounts.hpp"

namespace quillmere::store {

std::string account_share_json(const AccountShare& share) { return records::write(share); }

}  // namespace quillmere::store
