// The JSON core in one include: value tree, buffered content, errors, parser, writer and record readers.
#pragma once

#include "core/json/content.hpp"
#include "core/json/error.hpp"
#include "core/json/parse.hpp"
#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
