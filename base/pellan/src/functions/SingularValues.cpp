// The singular value decomposition through LAPACK's divide-and-conquer driver
// (dgesdd), shared by svd, norm and pca; kept apart so that no family file
// instantiates a templated SVD.
#include <lapacke.h>

#include "NumericSupport.h"

namespace qrn::builtin {

SingularValues singularValues(const Dense& x, char job, const char* fn) {
    SingularValues r;
    lapack_int m = static_cast<lapack_int>(x.rows), n = static_cast<lapack_int>(x.cols), k = std::min(m, n);
    Dense a = x;  // dgesdd overwrites its input
    r.s.resize(k);
    lapack_int ucols = job == 'A' ? m : (job == 'S' ? k : 1), vrows = job == 'A' ? n : (job == 'S' ? k : 1);
    if (job != 'N') {
        r.u = Dense{m, ucols, std::vector<double>(static_cast<size_t>(m) * ucols)};
        r.vt = Dense{vrows, n, std::vector<double>(static_cast<size_t>(vrows) * n)};
    }
    std::vector<double> du(1), dvt(1);
    lapack_int info = LAPACKE_dgesdd(LAPACK_COL_MAJOR, job, m, n, a.data(), std::max<lapack_int>(1, m), r.s.data(),
                                     job != 'N' ? r.u.data() : du.data(), std::max<lapack_int>(1, m),
                                     job != 'N' ? r.vt.data() : dvt.data(), std::max<lapack_int>(1, vrows));
    if (info > 0) reject(fn, "the singular value decomposition did not converge");
    if (info < 0) reject(fn, "the singular value decomposition was given a bad argument");
    return r;
}

}  // namespace qrn::builtin
