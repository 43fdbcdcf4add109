#include "tools/roundtrip/scratch_registry.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "dossar/settings/certificate_name.h"
#include "dossar/settings/settings_store.h"

namespace roundtrip {
namespace {

std::vector<std::uint8_t> read_der(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::string write_scratch_registry(const ScratchPki& pki, ScratchRegistry* out) {
  using namespace dossar::settings;
  const std::vector<std::uint8_t> user = read_der(pki.user_cert);
  const std::vector<std::uint8_t> ca = read_der(pki.ca_cert);
  if (user.empty() || ca.empty()) return "the certificates could not be read";
  CertificateName userName, caName;
  {
    const CertificateDecoding decoding;
    if (DecodeCertificateName(user, userName) != 0 || DecodeCertificateName(ca, caName) != 0)
      return "the certificates do not decode";
  }
  CSettingsStore store;
  OwnerRecord owner;
  owner.Name = userName.serial;
  owner.Path = pki.container;
  owner.Profile = "executor";
  owner.SCZI = 1;  // the key is the container's, not a key file of its own
  owner.SerNum = user;
  // The directory refuses a personal certificate among the other users'; a
  // saved recipient's name finds the personal entry as well.
  const bool ok = store.SetOwnerRecord(owner) && store.SetSelectedOwner(owner.Name) &&
                  store.SetCaCertificate(caName.serial, ca) && store.SetCrlSettings(1, pki.crl_dir) &&
                  store.SetEncryptSettings(1, {userName.serial});
  if (!ok) return "the settings tree could not be written";
  if (out) *out = ScratchRegistry{userName.serial, caName.serial};
  return {};
}

}  // namespace roundtrip
