// The LKH solving driver: problem specification, file writers, output parser, runner.
#pragma once

#include "lkh_multi_vehicle/output_parser.hpp"
#include "lkh_multi_vehicle/par_file_generator.hpp"
#include "lkh_multi_vehicle/problem_spec.hpp"
#include "lkh_multi_vehicle/runner.hpp"
#include "lkh_multi_vehicle/tsplib_generator.hpp"
