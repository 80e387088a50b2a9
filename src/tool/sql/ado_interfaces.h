// The ADO automation interfaces as the COM objects lay them out: every
// slot in vtable order, so that calls reach the right method.  Enum-typed
// parameters are 32-bit integers in the binary interface.
#pragma once

#include <windows.h>
#include <ole2.h>

namespace Ado {

#ifdef _WIN64
// Declares the ADO collection, error, property, connection, field and recordset interfaces as pure
// virtual C++ types, so code can call the COM objects directly through their vtables. Each
// interface adds its methods after those of its base, which makes the order of declarations and
// the choice of base part of the binary contract. Work flows from a connection, whose Execute or
// OpenSchema gives a recordset, to that recordset's Fields collection and the single Field that
// holds a value. Methods report through an HRESULT and hand results back through out pointers.
// LongPtr follows the pointer size, 8 bytes here and 4 in a 32-bit build.
typedef LONGLONG LongPtr;
#else
// LONG and long are both 32 bits on Windows in either build, so only parameters declared LongPtr
// change width between the two.
typedef LONG LongPtr;
#endif

// The interfaces refer to each other before they are defined, such as Object naming Properties and
// Connection15 naming Recordset. Only pointers to them are used at those places, so incomplete
// types are enough.
struct Collection;
struct DynaCollection;
struct Object;
struct Error;
struct Errors;
struct Property;
struct Properties;
struct Connection15;
struct Connection;
struct Field20;
struct Field;
struct Fields15;
struct Fields20;
struct Fields;
struct Recordset15;
struct Recordset20;
struct Recordset21;
struct Recordset;

// IDispatch already fills slots 0 to 6 (three from IUnknown, four of its own), so get_Count is
// slot 7, _NewEnum 8 and Refresh 9. Interfaces derived from this one therefore begin at slot 10.
struct Collection : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Count(long *c) = 0;
    // Yields a bare IUnknown; a caller must query it for IEnumVARIANT to walk the items, and must
    // release both references.
    virtual HRESULT STDMETHODCALLTYPE _NewEnum(IUnknown **ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE Refresh(void) = 0;
};
// Being static const, each identifier gets its own copy in every source file that includes the
// header, so no extra library or definition file is needed. The identifiers here differ only in
// their first field. A pointer obtained with one of them must be stored in the interface type of
// the same name, or calls would go through the wrong table.
static const IID IID_Collection = {0x00000512, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// Append is slot 10 and Delete slot 11. Fields20 does not derive from this type: its own Delete
// comes after get_Item and _Append, in slot 12, so the two Delete methods are not interchangeable.
struct DynaCollection : public Collection {
    virtual HRESULT STDMETHODCALLTYPE Append(IDispatch *Object) = 0;
    virtual HRESULT STDMETHODCALLTYPE Delete(VARIANT Index) = 0;
};
static const IID IID_DynaCollection = {0x00000513, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// Common base of Connection15, Field20 and Recordset15. Its one method takes slot 7, so the first
// method of each of those is slot 8.
struct Object : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Properties(Properties **ppvObject) = 0;
};
static const IID IID_Object = {0x00000534, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// Derives from IDispatch directly and not from Object, so get_Number sits in slot 7, where Object
// has get_Properties.
struct Error : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Number(long *pl) = 0;
    // As with the other BSTR out parameters, the callee allocates the string and the caller frees
    // it with SysFreeString; passing Bstr::Out() leaves that to the destructor.
    virtual HRESULT STDMETHODCALLTYPE get_Source(BSTR *pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Description(BSTR *pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_HelpFile(BSTR *pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_HelpContext(long *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SQLState(BSTR *pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NativeError(long *pl) = 0;
};
static const IID IID_Error = {0x00000500, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// The collection that a connection's get_Errors hands out. get_Item follows the three Collection
// methods at slot 10, and Clear is slot 11.
struct Errors : public Collection {
    // Index is a VARIANT so that one method can take a position or another kind of key; its vt
    // must be set to match. The returned item carries a reference that the caller must release.
    virtual HRESULT STDMETHODCALLTYPE get_Item(VARIANT Index, Error **ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clear(void) = 0;
};
static const IID IID_Errors = {0x00000501, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

struct Property : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Value(VARIANT *pval) = 0;
    // The VARIANT is passed by value, as the binary interface requires; replacing it with a
    // pointer or a const reference would break the 32-bit argument layout. The caller still owns
    // what the VARIANT holds and clears it afterwards.
    virtual HRESULT STDMETHODCALLTYPE put_Value(VARIANT val) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR *pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Type(LONG *ptype) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Attributes(long *plAttributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Attributes(long lAttributes) = 0;
};
static const IID IID_Property = {0x00000503, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

struct Properties : public Collection {
    virtual HRESULT STDMETHODCALLTYPE get_Item(VARIANT Index, Property **ppvObject) = 0;
};
static const IID IID_Properties = {0x00000504, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// Fills slots 8 (get_ConnectionString) to 35 (OpenSchema). Leaving out or moving one line, even
// for a method nobody calls, would shift the later ones: without get_Version, a call to Execute
// (slot 16) would land on Close (slot 15).
struct Connection15 : public Object {
    virtual HRESULT STDMETHODCALLTYPE get_ConnectionString(BSTR *pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ConnectionString(BSTR bstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CommandTimeout(LONG *plTimeout) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_CommandTimeout(LONG lTimeout) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ConnectionTimeout(LONG *plTimeout) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ConnectionTimeout(LONG lTimeout) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Version(BSTR *pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE Close(void) = 0;
    // One of the two connection methods that yield a recordset. The caller owns the reference
    // stored in ppiRset, and RecordsetImpl takes an additional one for itself.
    virtual HRESULT STDMETHODCALLTYPE Execute(BSTR CommandText, VARIANT *RecordsAffected, long Options, Recordset **ppiRset) = 0;
    virtual HRESULT STDMETHODCALLTYPE BeginTrans(long *TransactionLevel) = 0;
    virtual HRESULT STDMETHODCALLTYPE CommitTrans(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE RollbackTrans(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE Open(BSTR ConnectionString, BSTR UserID, BSTR Password, long Options) = 0;
    // Source of the details behind a failed call: ObjectBase::Check takes the connection so that
    // it can raise the entries of this collection.
    virtual HRESULT STDMETHODCALLTYPE get_Errors(Errors **ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DefaultDatabase(BSTR *pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_DefaultDatabase(BSTR bstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsolationLevel(LONG *Level) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsolationLevel(LONG Level) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Attributes(long *plAttr) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Attributes(long lAttr) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CursorLocation(LONG *plCursorLoc) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_CursorLocation(LONG lCursorLoc) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Mode(LONG *plMode) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Mode(LONG lMode) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Provider(BSTR *pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Provider(BSTR Provider) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_State(LONG *plObjState) = 0;
    // Both VARIANTs are passed by value; an argument to be left out needs VT_ERROR with
    // DISP_E_PARAMNOTFOUND, the marking that RecordsetImpl::Missing sets.
    virtual HRESULT STDMETHODCALLTYPE OpenSchema(LONG Schema, VARIANT Restrictions, VARIANT SchemaID, Recordset **pprset) = 0;
};
static const IID IID_Connection15 = {0x00000515, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// Adds only Cancel, in slot 36, directly after OpenSchema.
struct Connection : public Connection15 {
    virtual HRESULT STDMETHODCALLTYPE Cancel(void) = 0;
};
static const IID IID_Connection = {0x00000550, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// Getters and setters are not kept in pairs: get_Precision is slot 15 but put_Precision is slot
// 23, behind the DataFormat methods. Regrouping them for readability would misdirect calls.
struct Field20 : public Object {
    // The object writes a full LongPtr, so the receiving variable must have that type; a plain
    // long would be overrun by 4 bytes in a 64-bit build.
    virtual HRESULT STDMETHODCALLTYPE get_ActualSize(LongPtr *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Attributes(long *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DefinedSize(LongPtr *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR *pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Type(LONG *pDataType) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Value(VARIANT *pvar) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Value(VARIANT Val) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Precision(BYTE *pbPrecision) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NumericScale(BYTE *pbNumericScale) = 0;
    virtual HRESULT STDMETHODCALLTYPE AppendChunk(VARIANT Data) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChunk(long Length, VARIANT *pvar) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_OriginalValue(VARIANT *pvar) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_UnderlyingValue(VARIANT *pvar) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DataFormat(IUnknown **ppiDF) = 0;
    virtual HRESULT STDMETHODCALLTYPE putref_DataFormat(IUnknown *piDF) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Precision(BYTE bPrecision) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_NumericScale(BYTE bScale) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Type(LONG DataType) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_DefinedSize(LongPtr lSize) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Attributes(long lAttributes) = 0;
};
static const IID IID_Field20 = {0x0000054C, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// Adds get_Status in slot 28, after the 20 methods of Field20.
struct Field : public Field20 {
    virtual HRESULT STDMETHODCALLTYPE get_Status(long *pFStatus) = 0;
};
static const IID IID_Field = {0x00000569, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// get_Item returns the derived Field and not Field20, so a caller can use get_Status without
// another query.
struct Fields15 : public Collection {
    virtual HRESULT STDMETHODCALLTYPE get_Item(VARIANT Index, Field **ppvObject) = 0;
};
static const IID IID_Fields15 = {0x00000506, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

struct Fields20 : public Fields15 {
    // The four-argument form keeps slot 11, while Fields::Append with its additional FieldValue
    // has slot 13. They are separate methods, and the underscore name must stay to hold the place.
    virtual HRESULT STDMETHODCALLTYPE _Append(BSTR Name, LONG Type, LongPtr DefinedSize, LONG Attrib) = 0;
    virtual HRESULT STDMETHODCALLTYPE Delete(VARIANT Index) = 0;
};
static const IID IID_Fields20 = {0x0000054D, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

struct Fields : public Fields20 {
    virtual HRESULT STDMETHODCALLTYPE Append(BSTR Name, LONG Type, LongPtr DefinedSize, LONG Attrib, VARIANT FieldValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE Update(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE Resync(LONG ResyncValues) = 0;
    virtual HRESULT STDMETHODCALLTYPE CancelUpdate(void) = 0;
};
static const IID IID_Fields = {0x00000564, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// The largest table, starting at slot 8 with get_AbsolutePosition. It mixes LongPtr for positions
// and record counts with plain long for sizes such as CacheSize and PageSize, so each width must
// be kept as written.
struct Recordset15 : public Object {
    virtual HRESULT STDMETHODCALLTYPE get_AbsolutePosition(LongPtr *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AbsolutePosition(LongPtr Position) = 0;
    // For ActiveConnection, and again for Source, the order is putref, put, get, unlike the
    // get-then-put order of the neighbouring properties.
    virtual HRESULT STDMETHODCALLTYPE putref_ActiveConnection(IDispatch *pconn) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ActiveConnection(VARIANT vConn) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ActiveConnection(VARIANT *pvar) = 0;
    // VARIANT_BOOL is 16 bits wide and true is -1, so results should be tested against zero and
    // not compared with 1 or TRUE.
    virtual HRESULT STDMETHODCALLTYPE get_BOF(VARIANT_BOOL *pb) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bookmark(VARIANT *pvBookmark) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Bookmark(VARIANT vBookmark) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CacheSize(long *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_CacheSize(long CacheSize) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CursorType(LONG *plCursorType) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_CursorType(LONG lCursorType) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_EOF(VARIANT_BOOL *pb) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Fields(Fields **ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LockType(LONG *plLockType) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_LockType(LONG lLockType) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_MaxRecords(LongPtr *plMaxRecords) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MaxRecords(LongPtr lMaxRecords) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RecordCount(LongPtr *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE putref_Source(IDispatch *pcmd) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Source(BSTR bstrConn) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Source(VARIANT *pvSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddNew(VARIANT FieldList, VARIANT Values) = 0;
    virtual HRESULT STDMETHODCALLTYPE CancelUpdate(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE Close(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE Delete(LONG AffectRecords) = 0;
    // The parameter named Fields hides the interface type of that name only within this
    // declaration.
    virtual HRESULT STDMETHODCALLTYPE GetRows(long Rows, VARIANT Start, VARIANT Fields, VARIANT *pvar) = 0;
    virtual HRESULT STDMETHODCALLTYPE Move(LongPtr NumRecords, VARIANT Start) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveNext(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE MovePrevious(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveFirst(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveLast(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE Open(VARIANT Source, VARIANT ActiveConnection, LONG CursorType, LONG LockType, LONG Options) = 0;
    virtual HRESULT STDMETHODCALLTYPE Requery(LONG Options) = 0;
    // Holds the slot of a one-argument form; Recordset20 declares the two-argument Resync
    // separately. _xClone here and _xSave in Recordset20 stand in the same relation to Clone and
    // Save.
    virtual HRESULT STDMETHODCALLTYPE _xResync(LONG AffectRecords) = 0;
    virtual HRESULT STDMETHODCALLTYPE Update(VARIANT Fields, VARIANT Values) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AbsolutePage(LongPtr *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AbsolutePage(LongPtr Page) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_EditMode(LONG *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Filter(VARIANT *Criteria) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Filter(VARIANT Criteria) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_PageCount(LongPtr *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_PageSize(long *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_PageSize(long PageSize) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Sort(BSTR *Criteria) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Sort(BSTR Criteria) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Status(long *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_State(LONG *plObjState) = 0;
    virtual HRESULT STDMETHODCALLTYPE _xClone(Recordset **ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE UpdateBatch(LONG AffectRecords) = 0;
    virtual HRESULT STDMETHODCALLTYPE CancelBatch(LONG AffectRecords) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CursorLocation(LONG *plCursorLoc) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_CursorLocation(LONG lCursorLoc) = 0;
    virtual HRESULT STDMETHODCALLTYPE NextRecordset(VARIANT *RecordsAffected, Recordset **ppiRs) = 0;
    virtual HRESULT STDMETHODCALLTYPE Supports(LONG CursorOptions, VARIANT_BOOL *pb) = 0;
    // Reads a column's value by index straight from the recordset, without fetching a Field object
    // first.
    virtual HRESULT STDMETHODCALLTYPE get_Collect(VARIANT Index, VARIANT *pvar) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Collect(VARIANT Index, VARIANT value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_MarshalOptions(LONG *peMarshal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MarshalOptions(LONG eMarshal) = 0;
    virtual HRESULT STDMETHODCALLTYPE Find(BSTR Criteria, LongPtr SkipRecords, LONG SearchDirection, VARIANT Start) = 0;
};
static const IID IID_Recordset15 = {0x0000050E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// Extends the table after Recordset15::Find. Here put_StayInSync comes before get_StayInSync,
// which again must not be reordered.
struct Recordset20 : public Recordset15 {
    virtual HRESULT STDMETHODCALLTYPE Cancel(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DataSource(IUnknown **ppunkDataSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE putref_DataSource(IUnknown *punkDataSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE _xSave(BSTR FileName, LONG PersistFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ActiveCommand(IDispatch **ppCmd) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_StayInSync(VARIANT_BOOL bStayInSync) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_StayInSync(VARIANT_BOOL *pbStayInSync) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetString(LONG StringFormat, long NumRows, BSTR ColumnDelimeter, BSTR RowDelimeter, BSTR NullExpr, BSTR *pRetString) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DataMember(BSTR *pbstrDataMember) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_DataMember(BSTR bstrDataMember) = 0;
    virtual HRESULT STDMETHODCALLTYPE CompareBookmarks(VARIANT Bookmark1, VARIANT Bookmark2, LONG *pCompare) = 0;
    // LockType precedes the out pointer, unlike _xClone, which has only the out pointer. The new
    // recordset comes with its own reference.
    virtual HRESULT STDMETHODCALLTYPE Clone(LONG LockType, Recordset **ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE Resync(LONG AffectRecords, LONG ResyncValues) = 0;
};
static const IID IID_Recordset20 = {0x0000054F, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// put_Index is declared before get_Index. Seek looks its key values up in the index that is set,
// so Index has to be chosen before calling it.
struct Recordset21 : public Recordset20 {
    virtual HRESULT STDMETHODCALLTYPE Seek(VARIANT KeyValues, LONG SeekOption) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Index(BSTR Index) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Index(BSTR *pbstrIndex) = 0;
};
static const IID IID_Recordset21 = {0x00000555, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// End of the chain Object, Recordset15, Recordset20, Recordset21, Recordset, so a pointer of this
// type reaches each method above it without another query.
struct Recordset : public Recordset21 {
    virtual HRESULT STDMETHODCALLTYPE Save(VARIANT Destination, LONG PersistFormat) = 0;
};
static const IID IID_Recordset = {0x00000556, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// Class identifiers name what to create, while the IIDs name the interface to ask for. CLSID and
// IID are the same C++ type, so the compiler accepts a mix-up: CLSID_Connection begins with 0x514
// but IID_Connection with 0x550.
static const CLSID CLSID_Connection = {0x00000514, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};
static const CLSID CLSID_Recordset = {0x00000535, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

}  // namespace Ado
