/** Shown while the program's state is being read: a spinning ring in the middle of the window. */
export function LoadingView() {
  return (
    <div className="flex h-full w-full items-center justify-center bg-white">
      <div
        role="status"
        aria-label="Loading"
        className="h-10 w-10 animate-spin rounded-full border-4 border-gray-200 border-t-gray-900"
      />
    </div>
  );
}
