#include "platform/credentials/credential_store.h"
#include <gtest/gtest.h>
