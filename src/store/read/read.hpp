// Everything a caller of the store's queries needs: the records, the filters with their readers,
// the pages and the row mappings (the query methods themselves are members of `Store`).
#pragma once

#include "store/read/filter.hpp"
#include "store/read/query.hpp"
#include "store/read/records.hpp"
#include "store/row.hpp"
#include "store/store.hpp"
