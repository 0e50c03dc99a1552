/*
 * Defines the destructor of the abstract record base, virtual so that records can be deleted
 * through it.
 */
#include "Model/DataModel.h"

DataModel::~DataModel() = default;
