#pragma once
// Filled by its area's stand-in.
