// TransformData: the light transformations that only map single values
// (logarithm, Box-Cox, arcsine), and their factory.
//
// The caller asks CanTransform with the data's range before transforming;
// Transform itself never refuses a value. CreateTransformation makes the
// object for a kind; the caller owns it and deletes it through the virtual
// destructor. Objects are small values: copies are independent; one object
// may be read from several threads once its parameters are set.
#pragma once

#include "qeengine/export.h"
#include "qeengine/normalizer.h"

class QE_EXPORT TransformData {
 public:
  virtual ~TransformData();
  virtual double Transform(double x) = 0;
  // Whether every value in [min, max] is in the domain.
  virtual bool CanTransform(double min, double max) const = 0;
  // The address of the parameter block, null when there is none.
  virtual void* GetParams() = 0;
  // Copies the parameter block at p (ignored when there is none or p is
  // null).
  virtual void SetParams(void* p) = 0;

 protected:
  TransformData() = default;
  TransformData(const TransformData&) = default;
  TransformData& operator=(const TransformData&) = default;
};

class QE_EXPORT TransformLog : public TransformData {
 public:
  TransformLog() = default;
  TransformLog(const TransformLog&) = default;
  TransformLog& operator=(const TransformLog&) = default;
  ~TransformLog() override;
  // log(x).
  double Transform(double x) override;
  // min > 0.
  bool CanTransform(double min, double max) const override;
  void* GetParams() override;
  void SetParams(void* p) override;
};

class QE_EXPORT TransformBoxCox : public TransformData {
 public:
  TransformBoxCox() = default;
  TransformBoxCox(const TransformBoxCox&) = default;
  TransformBoxCox& operator=(const TransformBoxCox&) = default;
  ~TransformBoxCox() override;
  // log(x) for lambda 0, x - 1 for lambda 1, else (x^lambda - 1) / lambda.
  double Transform(double x) override;
  // min > 0.
  bool CanTransform(double min, double max) const override;
  // The address of lambda.
  void* GetParams() override;
  // Copies the double at p into lambda.
  void SetParams(void* p) override;

  double lambda = 1.0;
};

class QE_EXPORT TransformASin : public TransformData {
 public:
  TransformASin() = default;
  TransformASin(const TransformASin&) = default;
  TransformASin& operator=(const TransformASin&) = default;
  ~TransformASin() override;
  // asin(x).
  double Transform(double x) override;
  // min >= 0 and max <= 1.
  bool CanTransform(double min, double max) const override;
  void* GetParams() override;
  void SetParams(void* p) override;
};

// 8: a new TransformLog; 16: a new TransformBoxCox with lambda 1; 32: a new
// TransformASin. Null for every other kind (the normal-score kinds are
// normalizers, constructed directly) and when memory runs out.
QE_EXPORT TransformData* CreateTransformation(QENormalizerTypeEnum kind);
