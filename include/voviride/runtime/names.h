// The interned names the runtime itself uses. Every module links its own copy of the runtime, so
// these are part of each module's table: a module's names.h brings the ones it needs into its
// namespace (`using rt::kShape;`) instead of declaring the same string again.
#pragma once

#include "voviride/runtime/module.h"

namespace vov::rt {

inline const Name kAstype{"astype"};
inline const Name kBase{"base"};
inline const Name kBsrArray{"bsr_array"};
inline const Name kBsrMatrix{"bsr_matrix"};
inline const Name kCModel{"cmodel"};
inline const Name kCol{"col"};
inline const Name kCooArray{"coo_array"};
inline const Name kCooMatrix{"coo_matrix"};
inline const Name kCoords{"coords"};
inline const Name kCscArray{"csc_array"};
inline const Name kCscMatrix{"csc_matrix"};
inline const Name kCsrArray{"csr_array"};
inline const Name kCsrMatrix{"csr_matrix"};
inline const Name kData{"data"};
inline const Name kDiaArray{"dia_array"};
inline const Name kDiaMatrix{"dia_matrix"};
inline const Name kDokArray{"dok_array"};
inline const Name kDokMatrix{"dok_matrix"};
inline const Name kDtype{"dtype"};
inline const Name kEmpty{"empty"};
inline const Name kFormat{"format"};
inline const Name kHasCanonicalFormat{"has_canonical_format"};
inline const Name kIndices{"indices"};
inline const Name kIndptr{"indptr"};
inline const Name kIssparse{"issparse"};
inline const Name kLilArray{"lil_array"};
inline const Name kLilMatrix{"lil_matrix"};
inline const Name kLogCbData{"_logcbdata"};
inline const Name kMaxprint{"maxprint"};
inline const Name kName{"name"};
inline const Name kNumpy{"numpy"};
inline const Name kOffsets{"offsets"};
inline const Name kResetNoSignals{"_reset_nosignals"};
inline const Name kRow{"row"};
inline const Name kRows{"rows"};
inline const Name kScipySparse{"scipy.sparse"};
inline const Name kSetupNoSignals{"_setup_nosignals"};
inline const Name kShape{"shape"};
inline const Name kUnderShape{"_shape"};
// The key of the registry of mark_well_formed in the interpreter's state dictionary (sparse.cpp).
inline const Name kVouchedRegistry{"voviride.sparse.vouched"};

}  // namespace vov::rt
