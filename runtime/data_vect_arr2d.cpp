#include "qeengine/data_vect_arr2d.h"

// Out of line so that the class has one vtable, in the library.
DataVectArr2d::~DataVectArr2d() = default;
