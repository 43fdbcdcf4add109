// The settings tree of the scratch user of make_scratch_pki, as the
// certificate directory writes it for the same PKI: the user's certificate
// as the personal entry (its key container, format 3.1) chosen as executor,
// the CA, the CRL folder in use, and the user as the saved recipient of
// encrypting without asking. Every entry is named by its
// certificate's serial text, as every window and look-up of the product
// names it. Written through the main program's settings store to the tree
// the registry store opens (DOSSAR_REGISTRY_DB).
#pragma once

#include <string>

#include "tools/roundtrip/scratch_pki.h"

namespace roundtrip {

// The names the tree gives the scratch PKI's certificates.
struct ScratchRegistry {
  std::string executor;  // the user's serial text: the personal entry
  std::string ca;        // the CA's serial text
};

// Empty on success (with `out` filled when given), else what failed.
std::string write_scratch_registry(const ScratchPki& pki, ScratchRegistry* out = nullptr);

}  // namespace roundtrip
