#pragma once

// Every JSON form the frontend receives: the error object and the views of the
// command families.

#include "wire/accounts.hpp"
#include "wire/applock.hpp"
#include "wire/common.hpp"
#include "wire/error.hpp"
#include "wire/messages.hpp"
#include "wire/pgp.hpp"
