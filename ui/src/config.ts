// Deployment settings of the page, fixed when the page is built.

/** Name of the maker's download site, shown when a launcher update cannot be applied. */
export const DOWNLOAD_SITE_NAME: string =
  (import.meta.env.VITE_DOWNLOAD_SITE_NAME as string | undefined)?.trim() || 'veltaris.example';
